/** The page is on screen (always, where there is no document): background polls wait while it is hidden. */
export const pageVisible = (): boolean => typeof document === 'undefined' || document.visibilityState === 'visible';
