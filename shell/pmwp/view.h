// Folder views: a folder's objects shown in a container in icon view, and direct manipulation on
// them.
//
// Decisions:
// - The desktop's view is a window of class "wpFolder window" with the container (id FID_CLIENT)
//   filling it. Any other folder opens in a frame window of its own (title bar, system menu,
//   sizing border, minimize and maximize buttons) with the container as its client; the frame is
//   subclassed by the view. Either way the view's window (the plain window or the frame) is the
//   container's owner and the hwndItem of every drag item the view starts, so notifications and
//   DM_ENDCONVERSATION come back to it. A folder has at most one frame view: opening it again
//   brings that window to the front.
// - Every record comes from the container's CM_ALLOCRECORD, which keeps 8 bytes in front of each
//   record for its user: the object's pointer goes into the first word (OBJECT_FROM_PREC), and
//   the record is entered in the shell's table of live records, against which every ulItemID
//   that arrives is checked before the word is read.
// - Icons are placed by the view, not the container: an object the user has placed keeps its
//   position (saved with the object); when a view opens, the others are arranged as the
//   container arranges; an object that arrives later takes the first free cell of that grid.
// - The view follows its directory through inotify (a change arrives as kRefreshMessage and the
//   folder is populated again); when the system has no inotify to give, or the notification
//   ends, it reads the directory every two seconds instead.
// - Dragging (mouse button 2): the selected objects when the drag starts on a selected one, else
//   the one under the pointer; each formats its own drag item (wpFormatDragItem).
// - Over the view, the target is the object under the pointer, or the view's folder over empty
//   space. Every dragged item must be an object of this shell (DRM_OBJECT/DRF_OBJECT and a live
//   record), or the answer is never-drop; otherwise each dragged object is asked
//   (wpDraggedOverObject) and the first one's answer is given unless another refuses.
// - Over empty space of the folder the dragged objects are already in, a drag that this view
//   started arranges them (their icons move to where they are dropped); a drag from anywhere
//   else is refused: the drop would change nothing the user could see.
// - A button-2 click (or Shift+F10) on an object, or on the view's empty space for its folder,
//   shows a pop-up menu the object's class fills (wpModifyPopupMenu); the chosen item goes to
//   the object's wpMenuItemSelected.
// - On a drop each dragged object is told (wpDroppedOnObject); when it does not handle the drop
//   and the target is a folder, the object moves into that folder (wpMoveObject), or, when the
//   operation is a copy (Ctrl held), a copy of it is made there (wpCopyObject). The view then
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
    // Opens the folder in a frame window, or brings its open one to the front; null (the reason
    // logged) when the windows cannot be made.
    static FolderView *openWindow(WPObject *folder);
    void close();

    HWND window() const { return hwnd_; }
    HWND container() const { return cnr_; }
    WPObject *folder() const { return folder_; }
    bool framed() const { return oldProc_ != nullptr; }

    // Shows an object (of this view's folder); false when the container refuses it.
    bool insert(WPObject *obj);
    void remove(WPObject *obj);
    // The object's title or icon changed.
    void update(WPObject *obj);
    // Where a record's icon is, in screen coordinates.
    bool iconRect(PRECORDCORE record, RECTL *screen) const;

    static FolderView *ofWindow(HWND hwnd);

    // Posted to a view's window when its directory changed (mp1 1: and is followed no more).
    static constexpr ULONG kRefreshMessage = WM_USER + 0x7F00;

  private:
    FolderView(WPObject *folder) : folder_(folder) {}
    bool finishOpen(const char *what);
    static MRESULT EXPENTRY proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
    MRESULT defaultProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
    MRESULT control(USHORT code, MPARAM mp2);
    void enter(PRECORDCORE record);
    void popupMenu(PRECORDCORE record);
    void menuCommand(USHORT id);
    void initDrag(const CNRDRAGINIT &init);
    MRESULT dragOver(const CNRDRAGINFO &info);
    void drop(const CNRDRAGINFO &info);
    WPObject *targetOf(PRECORDCORE record) const;
    void endConversation(const DRAGITEM &item, bool success);
    void refresh();
    // Icon placement, in the container's workspace coordinates.
    POINTL freeCell() const;
    POINTL workspacePoint(LONG xScreen, LONG yScreen) const;
    void placeIcon(WPObject *obj, PRECORDCORE record, POINTL at, bool remember);
    void arrange(const std::vector<WPObject *> &objects, LONG xScreen, LONG yScreen);

    WPObject *folder_;
    HWND hwnd_ = NULLHANDLE;
    HWND cnr_ = NULLHANDLE;
    PFNWP oldProc_ = nullptr; // the frame's own procedure, for a framed view
    bool watched_ = false;    // inotify follows the directory; else the timer does
    bool opening_ = false;    // records are being inserted for the first layout
    // The drag this view runs: the record it started on and where the pointer held its icon.
    PRECORDCORE dragRecord_ = nullptr;
    POINTL dragGrab_{};
    // The last pop-up menu, and the object it is for (by handle: it may go while the menu is up).
    HWND menu_ = NULLHANDLE;
    HOBJECT menuObject_ = NULLHANDLE;
};

// Folder membership: the object joins (leaves) its folder's content and every view of it.
void addToFolder(WPObject *obj);
void removeFromFolder(WPObject *obj);
// Its title or icon changed: every view showing it is brought up to date.
void updateViews(WPObject *obj);
// The folder is going: its views close.
void closeViews(WPObject *folder);

// The shell's drag items of an object: DRM_OBJECT with DRF_OBJECT.
inline constexpr const char *kObjectRmf = "<DRM_OBJECT,DRF_OBJECT>";

} // namespace wps
