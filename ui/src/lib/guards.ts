/** Where the page's own context menu stays allowed: text the user may edit or copy. */
export function allowsContextMenu(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('input, textarea, .selectable') !== null;
}

/**
 * The page is an application, not a document: no context menu on plain text,
 * and a file dropped on the window does nothing (it would otherwise replace
 * the page with the file).
 */
export function installPageGuards(w: Window): () => void {
  const onContextMenu = (e: Event) => {
    if (!allowsContextMenu(e.target)) e.preventDefault();
  };
  const onDrag = (e: Event) => {
    e.preventDefault();
    const dt = (e as DragEvent).dataTransfer;
    if (dt) dt.dropEffect = 'none';
  };
  w.addEventListener('contextmenu', onContextMenu);
  w.addEventListener('dragover', onDrag);
  w.addEventListener('drop', onDrag);
  return () => {
    w.removeEventListener('contextmenu', onContextMenu);
    w.removeEventListener('dragover', onDrag);
    w.removeEventListener('drop', onDrag);
  };
}
