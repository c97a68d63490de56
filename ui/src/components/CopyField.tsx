import { useEffect, useRef, useState } from 'react';
import { CheckIcon, CopyIcon } from './Icon';

export function CopyField({ label, value, raw, big = false }: { label: string; value: string; raw: string; big?: boolean }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(raw);
    } catch {
      return;
    }
    if (!mounted.current) return;
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1600);
  };

  return (
    <button type="button" className={`copy-field${big ? ' is-big' : ''}`} aria-label={'کپی ' + label} onClick={copy}>
      <span className="copy-text">
        <span className="copy-label">{label}</span>
        <span className="copy-value ltr num">{value}</span>
      </span>
      {copied ? (
        <span className="copy-badge is-done">
          <CheckIcon size={15} />
          کپی شد
        </span>
      ) : (
        <span className="copy-badge">
          <CopyIcon size={15} />
          کپی
        </span>
      )}
    </button>
  );
}
