// Folder views: a folder's objects shown in a container in icon view, and direct manipulation on
// them.
//
// Decisions:
// - The view is a window of class "wpFolder window" with the container (id FID_CLIENT) filling
//   it; the container notifies the view window, and the view window is the hwndItem of every
//   drag item the view starts, so DM_ENDCONVERSATION comes back to it.
// - Every record comes from the container's CM_ALLOCRECORD, which keeps 8 bytes in front of each
//   record for its user: the object's pointer goes into the first word (OBJECT_FROM_PREC), and
//   the record is entered in the shell's table of live records, against which every ulItemID
//   that arrives is checked before the word is read.
// - Dragging (mouse button 2): the selected objects when the drag starts on a selected one, else
//   the one under the pointer; each formats its own drag item (wpFormatDragItem).
// - Over the view, the target is the object under the pointer, or the view's folder over empty
//   space. Every dragged item must be an object of this shell (DRM_OBJECT/DRF_OBJECT and a live
//   record), or the answer is never-drop; otherwise each dragged object is asked
//   (wpDraggedOverObject) and the first one's answer is given unless another refuses.
// - On a drop each dragged object is told (wpDroppedOnObject); when it does not handle the drop
//   and the target is a folder, the object moves into that folder (wpMoveObject). The view then
//   ends each item's conversation with DM_ENDCONVERSATION to the item's window (sent to a view
//   of this shell, posted to other windows) and releases the drag information.
// - The methods a drop calls may wait for other threads and processes, and requests to the shell
//   (WinSetObjectData from the program being told of the drop) are served meanwhile: after every
//   call out, the objects involved are looked up again.
#pragma once

#include <os2.h>

#include <string>
#include <vector>

namespace wps {

class FolderView {
  public:
    // Opens a view of the folder covering the rectangle (screen coordinates); `bottom` puts it
    // below every other window, as the desktop is. Null when the windows cannot be made.
    static FolderView *open(WPObject *folder, const RECTL &rect, bool bottom);
    void close();

    HWND window() const { return hwnd_; }
    HWND container() const { return cnr_; }
    WPObject *folder() const { return folder_; }

    // Shows an object (of this view's folder); false when the container refuses it.
    bool insert(WPObject *obj);
    void remove(WPObject *obj);
    // The object's title or icon changed.
    void update(WPObject *obj);
    // Where a record's icon is, in screen coordinates.
    bool iconRect(PRECORDCORE record, RECTL *screen) const;

    static FolderView *ofWindow(HWND hwnd);

  private:
    FolderView(WPObject *folder) : folder_(folder) {}
    static MRESULT EXPENTRY proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
    MRESULT control(USHORT code, MPARAM mp2);
    void initDrag(const CNRDRAGINIT &init);
    MRESULT dragOver(const CNRDRAGINFO &info);
    void drop(const CNRDRAGINFO &info);
    WPObject *targetOf(PRECORDCORE record) const;
    void endConversation(const DRAGITEM &item, bool success);
    void refresh();

    WPObject *folder_;
    HWND hwnd_ = NULLHANDLE;
    HWND cnr_ = NULLHANDLE;
};

// Folder membership: the object joins (leaves) its folder's content and every view of it.
void addToFolder(WPObject *obj);
void removeFromFolder(WPObject *obj);
// Its title or icon changed: every view showing it is brought up to date.
void updateViews(WPObject *obj);

// The shell's drag items of an object: DRM_OBJECT with DRF_OBJECT.
inline constexpr const char *kObjectRmf = "<DRM_OBJECT,DRF_OBJECT>";

} // namespace wps
