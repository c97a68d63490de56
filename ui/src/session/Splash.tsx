import { Button, ProductMark, RetryIcon } from '../components';
import { splashTexts as t } from './texts';

export function Splash({ offline, onRetry }: { offline: boolean; onRetry: () => void }) {
  return (
    <div className={`splash${offline ? ' is-offline' : ''}`}>
      <div className="splash-halo">
        <ProductMark size={84} glow />
      </div>
      {offline ? (
        <>
          <h2 className="splash-title">{t.offlineTitle}</h2>
          <p className="splash-text">{t.offlineBody}</p>
          <Button kind="secondary" icon={<RetryIcon size={18} />} onClick={onRetry}>
            {t.retry}
          </Button>
        </>
      ) : (
        <p className="splash-text">{t.loading}</p>
      )}
    </div>
  );
}
