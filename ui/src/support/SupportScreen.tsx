import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { formatTime } from '../bridge/format';
import { Button, Notice, PageHead, ProductMark, SendIcon } from '../components';
import { MAX_MESSAGE, systemNotice, type SupportMessage } from './systemNotice';
import { SupportStore } from './supportStore';
import { quickQuestions, supportTexts as t } from './texts';

const MIN_HEIGHT = 46;
const MAX_HEIGHT = 120;

export function SupportScreen() {
  const [store] = useState(() => new SupportStore());
  const s = useSyncExternalStore(store.subscribe, store.getSnapshot);
  useEffect(() => store.start(), [store]);

  const list = useRef<HTMLDivElement>(null);
  const shown = useRef(0);
  const area = useRef<HTMLTextAreaElement>(null);
  const count = s.messages?.length ?? 0;

  useLayoutEffect(() => {
    const el = list.current;
    if (!el || count === shown.current) return;
    const behavior = shown.current === 0 ? 'instant' : 'smooth';
    if (typeof el.scrollTo === 'function') el.scrollTo({ top: el.scrollHeight, behavior });
    shown.current = count;
  }, [count]);

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, el.scrollHeight)) + 'px';
  }, [s.text]);

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void store.send();
  };

  return (
    <div className="support">
      <PageHead title={t.title} sub={t.sub} />
      <section className="chat" aria-label={t.panel}>
        <header className="chat-head">
          <span className="chat-tile">
            <ProductMark size={22} />
          </span>
          <div>
            <div className="chat-name">{t.name}</div>
            <div className="chat-line">{t.line}</div>
          </div>
        </header>
        <div className="chat-list" ref={list} aria-live="polite">
          {s.messages &&
            (s.messages.length === 0 ? (
              <div className="chat-empty">
                <p>{t.greeting}</p>
                <div className="chat-quick">
                  {quickQuestions.map((q) => (
                    <button key={q} type="button" className="chat-quick-q" disabled={s.sending} onClick={() => void store.send(q)}>
                      {q}
                    </button>
                  ))}
                </div>
              </div>
            ) : (
              s.messages.map((m) => <Row key={m.id} message={m} />)
            ))}
        </div>
        {s.error && (
          <Notice tone="bad" className="chat-error">
            {s.error}
          </Notice>
        )}
        <div className="chat-composer">
          <textarea
            ref={area}
            className="chat-input"
            rows={1}
            maxLength={MAX_MESSAGE}
            placeholder={t.placeholder}
            aria-label={t.input}
            value={s.text}
            onChange={(e) => store.setText(e.target.value.slice(0, MAX_MESSAGE))}
            onKeyDown={onKey}
          />
          <Button
            aria-label={t.send}
            icon={<SendIcon size={18} className="icon-mirror" />}
            busy={s.sending}
            disabled={s.text.trim() === ''}
            onClick={() => void store.send()}
          >
            {t.send}
          </Button>
        </div>
      </section>
    </div>
  );
}

function Row({ message }: { message: SupportMessage }) {
  const text = message.from === 'system' ? systemNotice(message.text) : message.text;
  return (
    <div className={`chat-row from-${message.from}`}>
      <div className="chat-bubble selectable">
        <span className="chat-text">{text}</span>
        <time className="chat-time">{formatTime(message.createdAt)}</time>
      </div>
    </div>
  );
}
