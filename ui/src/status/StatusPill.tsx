import { Pill } from '../components';
import { useDns } from '../dns/DnsProvider';
import { usePlay } from '../play/PlayProvider';
import { pillModel } from './model';

/**
 * One line that names the current operation or session. Its text is Persian
 * whatever the direction around it: the title bar is laid out left to right.
 */
export function StatusPill() {
  const play = usePlay();
  const { view } = useDns();
  const m = pillModel(play, view);
  return (
    <span className="status-pill" dir="rtl" aria-live="polite">
      <Pill tone={m.tone} live={m.live}>
        {m.text}
      </Pill>
    </span>
  );
}
