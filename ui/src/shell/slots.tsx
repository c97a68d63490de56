// Places in the shell that the play controller, the session bar and the
// compact view fill. Until those exist the shell shows nothing there.

export interface ActiveSessionLine {
  mode: 'dns' | 'tunnel';
  gameName: string;
}

/** The running game session for the sidebar's footer; none yet. */
export function useActiveSession(): ActiveSessionLine | null {
  return null;
}

/** The title bar's status pill. */
export function StatusPill() {
  return null;
}

/** The compact view; the title bar's expand button leaves it. */
export function MiniView(_props: { onExpand: () => void }) {
  return <div className="mini-view" />;
}
