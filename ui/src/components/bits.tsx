import { createElement, type ReactNode } from 'react';
import { CheckIcon, InfoIcon, WarningIcon } from './Icon';

export type Tone = 'ok' | 'warn' | 'bad' | 'info' | 'muted';

export function Card({
  glow,
  element = 'section',
  className,
  children,
}: {
  glow?: 'accent' | 'ok' | 'warn';
  element?: string;
  className?: string;
  children?: ReactNode;
}) {
  const classes = ['card'];
  if (glow) classes.push(`card-glow-${glow}`);
  if (className) classes.push(className);
  return createElement(element, { className: classes.join(' ') }, children);
}

export function Eyebrow({ children }: { children: ReactNode }) {
  return <div className="eyebrow">{children}</div>;
}

export function PageHead({ title, sub, aside }: { title: ReactNode; sub?: ReactNode; aside?: ReactNode }) {
  return (
    <header className="page-head">
      <div>
        <h1 className="page-title">{title}</h1>
        {sub && <p className="page-sub">{sub}</p>}
      </div>
      {aside && <div className="page-aside">{aside}</div>}
    </header>
  );
}

export function Pill({
  tone = 'ok',
  live = false,
  className,
  children,
}: {
  tone?: Tone;
  live?: boolean;
  className?: string;
  children?: ReactNode;
}) {
  const classes = ['pill', `tone-${tone}`];
  if (live) classes.push('pill-live');
  if (className) classes.push(className);
  return (
    <span className={classes.join(' ')}>
      <span className="pill-dot" aria-hidden="true" />
      {children}
    </span>
  );
}

export function Notice({
  tone = 'warn',
  action,
  className,
  children,
}: {
  tone?: Tone;
  action?: ReactNode;
  className?: string;
  children?: ReactNode;
}) {
  const icon = tone === 'ok' ? <CheckIcon size={18} /> : tone === 'info' ? <InfoIcon size={18} /> : <WarningIcon size={18} />;
  return (
    <div className={`notice tone-${tone}${className ? ' ' + className : ''}`} role={tone === 'bad' ? 'alert' : 'status'}>
      <span className="notice-icon">{icon}</span>
      <div className="notice-text">{children}</div>
      {action && <div className="notice-action">{action}</div>}
    </div>
  );
}
