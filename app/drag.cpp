/* drag: the program as drag source (its icons go out as drags of the agent object, so the shell
   reports the drop back through the agent) and as drop target (the agent describes each shell
   object dropped on the window). */
#include <os2.h>
#include <string.h>

#include "vaskelor.h"
#include "drag.h"
#include "commdata.h"
#include "heap.h"
#include "msg.h"
#include "protocol.h"

/* Low 16 bits of the last PM error of the frame's thread. */
#define LASTERROR(hwnd) (ERRORIDERROR(WinGetLastError(WinQueryAnchorBlock(hwnd))))

PCNRREC pCnrRecBeingDragged = NULL;

/* TRUE when the agent has published its communication window. */
static BOOL AgentKnown(VOID) {
    return pCommData && pCommData->hwndComm;
}

VOID dragInit(HWND hwndFrame, PCNRDRAGINIT pcdi) {
    PCNRREC pCnrRec;
    PDRAGINFO pDragInfo;
    DRAGIMAGE DragImage;

    /* A drag that starts on empty container space has nothing to carry. */
    pCnrRec = (PCNRREC)pcdi->pRecord;
    if (!pCnrRec)
        return;

    pDragInfo = DrgAllocDraginfo(1);
    if (!pDragInfo) {
        Msg("DrgAllocDraginfo failed. RC: %X", LASTERROR(hwndFrame));
        return;
    }
    pDragInfo->usOperation = DO_DEFAULT;

    memset(&DragImage, 0, sizeof(DragImage));
    if (!SetDragItem(hwndFrame, pCnrRec, pDragInfo, &DragImage)) {
        DrgFreeDraginfo(pDragInfo);
        return;
    }

    /* The agent relays the drop to the frame that started the latest drag. */
    if (AgentKnown())
        WinSendMsg(pCommData->hwndComm, UM_SET_HWNDDRAG, MPFROMHWND(hwndFrame), 0);

    if (!WinSendDlgItemMsg(hwndFrame, FID_CLIENT, CM_SETRECORDEMPHASIS, MPFROMP(pCnrRec),
                           MPFROM2SHORT(TRUE, CRA_SOURCE)))
        /* Only the look suffers: the drag itself can go on. */
        Msg("CM_SETRECORDEMPHASIS failed! RC = %X", LASTERROR(hwndFrame));

    /* Returns when the drag has ended. */
    if (!DrgDrag(hwndFrame, pDragInfo, &DragImage, 1, VK_ENDDRAG, NULL)) {
        /* With a target the drag information is the target's to free; without one it is ours. */
        DrgDeleteDraginfoStrHandles(pDragInfo);
        DrgFreeDraginfo(pDragInfo);
    }

    WinSendDlgItemMsg(hwndFrame, FID_CLIENT, CM_SETRECORDEMPHASIS, MPFROMP(pCnrRec),
                      MPFROM2SHORT(FALSE, CRA_SOURCE));
}

BOOL SetDragItem(HWND hwndFrame, PCNRREC pCnrRec, PDRAGINFO pDragInfo, PDRAGIMAGE pDragImage) {
    PDRAGITEM pDragItem;

    /* The agent fills the item in the shell's process, so it has to lie in the shared heap. */
    pDragItem = (PDRAGITEM)HeapAlloc(sizeof(DRAGITEM));
    if (!pDragItem) {
        Msg("HeapAlloc failed in SetDragItem!\n");
        return FALSE;
    }

    /* The agent object describes itself as the dragged item: the shell then takes the drag for
       one of the agent object and tells it where it was dropped. */
    memset(pDragItem, 0, sizeof(DRAGITEM));
    if (!AgentKnown() ||
        !WinSendMsg(pCommData->hwndComm, UM_FORMAT_DRAGITEM, MPFROMP(pDragItem), 0)) {
        Msg("UM_FORMAT_DRAGITEM failed!\n");
        HeapFree(pDragItem);
        return FALSE;
    }

    /* The item names no file of its own: a target must not try to render it by name. */
    DrgDeleteStrHandle(pDragItem->hstrSourceName);
    DrgDeleteStrHandle(pDragItem->hstrTargetName);
    pDragItem->hstrSourceName = 0;
    pDragItem->hstrTargetName = 0;
    pDragItem->hwndItem = hwndFrame;

    DrgSetDragitem(pDragInfo, pDragItem, sizeof(DRAGITEM), 0);
    HeapFree(pDragItem);

    pDragImage->cb = sizeof(DRAGIMAGE);
    pDragImage->hImage = pCnrRec->mrc.hptrIcon;
    pDragImage->fl = DRG_ICON;

    pCnrRecBeingDragged = pCnrRec;
    return TRUE;
}

MRESULT dragOver(HWND hwndFrame, PCNRDRAGINFO pcdi) {
    USHORT usDrop = DOR_NEVERDROP;
    USHORT usDefOp = 0;
    PDRAGINFO pDragInfo = pcdi->pDragInfo;
    PDRAGITEM pDragItem;

    if (!DrgAccessDraginfo(pDragInfo))
        return MRFROM2SHORT(usDrop, usDefOp);

    /* Our own icons are never dropped back on us; only shell objects are described. */
    if (pDragInfo->hwndSource != hwndFrame) {
        pDragItem = DrgQueryDragitemPtr(pDragInfo, 0);
        if (pDragItem && DrgVerifyRMF(pDragItem, DRM_OBJECT, DRF_OBJECT)) {
            usDrop = DOR_DROP;
            usDefOp = DO_COPY;
        }
    }

    DrgFreeDraginfo(pDragInfo);
    return MRFROM2SHORT(usDrop, usDefOp);
}

VOID dragDrop(HWND hwndFrame, PCNRDRAGINFO pcdi) {
    PDRAGINFO pDragInfo = pcdi->pDragInfo;
    PDRAGITEM pDragItem;
    ULONG i;
    ULONG cSkipped = 0;

    if (DrgAccessDraginfo(pDragInfo)) {
        if (!AgentKnown())
            Msg("Dont have access to the Drag Agent's window handle!");
        else {
            for (i = 0; i < pDragInfo->cditem; i++) {
                pDragItem = DrgQueryDragitemPtr(pDragInfo, i);
                /* The agent takes every item id for the address of a shell object's record, so
                   an item that isn't a shell object never reaches it; the drag-over test only
                   looked at the first. */
                if (!pDragItem || !DrgVerifyRMF(pDragItem, DRM_OBJECT, DRF_OBJECT)) {
                    cSkipped++;
                    continue;
                }
                /* The replies are posted and are shown once this drop has returned. */
                WinSendMsg(pCommData->hwndComm, UM_DRAGINFO_REQUEST,
                           MPFROMLONG(pDragItem->ulItemID), MPFROMHWND(hwndFrame));
                WinSendMsg(pCommData->hwndComm, UM_END_CONVERSATION,
                           MPFROMLONG(pDragItem->ulItemID), 0);
            }
            if (cSkipped)
                Msg("%u of the %u dropped items are not Workplace Shell objects: nothing is shown "
                    "for them.",
                    (UINT)cSkipped, (UINT)pDragInfo->cditem);
        }
    }

    DrgDeleteDraginfoStrHandles(pDragInfo);
    DrgFreeDraginfo(pDragInfo);
}
