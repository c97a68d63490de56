// Places in the shell that the play controller, the session bar and the
// compact view fill.
import { usePlay } from '../play/PlayProvider';

export { StatusPill } from '../status/StatusPill';
export { MiniView } from '../status/MiniView';

export interface ActiveSessionLine {
  mode: 'dns' | 'tunnel';
  gameName: string;
}

/** The running game session for the sidebar's footer. */
export function useActiveSession(): ActiveSessionLine | null {
  return usePlay().active;
}
