import type { MouseEvent } from 'react';
import { bridge } from '../bridge/bridge';
import { CloseIcon, CompactIcon, ExpandIcon, MinusIcon, ProductMark, Wordmark } from '../components';
import { StatusPill } from './slots';
import { shellTexts as t } from './texts';

/** The bar, the brand and the middle move the window; the buttons do not. */
function startDrag(e: MouseEvent) {
  if (e.button !== 0 || e.detail !== 1) return;
  if ((e.target as Element).closest('button, a, input, textarea')) return;
  bridge.window.startDragging().catch(() => undefined);
}

export function TitleBar({
  mini = false,
  showStatus = true,
  onMini,
}: {
  mini?: boolean;
  showStatus?: boolean;
  onMini: (mini: boolean) => void;
}) {
  return (
    <div className={`titlebar${mini ? ' is-mini' : ''}`} dir="ltr" onMouseDown={startDrag}>
      <div className="titlebar-brand">
        {mini ? (
          <ProductMark size={18} />
        ) : (
          <>
            <Wordmark size={19} />
            <span className="titlebar-sep" />
            <span className="titlebar-label" dir="rtl">
              {t.productLabel}
            </span>
          </>
        )}
      </div>
      <div className="titlebar-middle">{showStatus && <StatusPill />}</div>
      <div className="titlebar-buttons">
        <button
          type="button"
          className="tb-btn"
          title={mini ? t.expand : t.compact}
          aria-label={mini ? t.expand : t.compact}
          onClick={() => onMini(!mini)}
        >
          {mini ? <ExpandIcon size={16} /> : <CompactIcon size={16} />}
        </button>
        <button
          type="button"
          className="tb-btn"
          title={t.minimize}
          aria-label={t.minimize}
          onClick={() => bridge.window.minimize().catch(() => undefined)}
        >
          <MinusIcon size={16} />
        </button>
        <button
          type="button"
          className="tb-btn tb-close"
          title={t.closeTitle}
          aria-label={t.close}
          onClick={() => bridge.window.hide().catch(() => undefined)}
        >
          <CloseIcon size={16} />
        </button>
      </div>
    </div>
  );
}
