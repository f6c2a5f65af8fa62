/* drag: the container's direct-manipulation notifications, as drag source and as drop target. */
#ifndef DRAG_H
#define DRAG_H

#include <os2.h>

#include "vaskelor.h"

/* The record of the latest drag; the frame applies its icon file when the agent reports the
   drop, which may come after the drag itself has returned. */
extern PCNRREC pCnrRecBeingDragged;

VOID dragInit(HWND hwndFrame, PCNRDRAGINIT pcdi);
BOOL SetDragItem(HWND hwndFrame, PCNRREC pCnrRec, PDRAGINFO pDragInfo, PDRAGIMAGE pDragImage);
MRESULT dragOver(HWND hwndFrame, PCNRDRAGINFO pcdi);
VOID dragDrop(HWND hwndFrame, PCNRDRAGINFO pcdi);

#endif
