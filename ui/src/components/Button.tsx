import type { ButtonHTMLAttributes, ReactNode } from 'react';
import { Spinner } from './Spinner';

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type'> {
  kind?: 'primary' | 'secondary' | 'ghost' | 'danger';
  size?: 'sm' | 'md' | 'lg';
  busy?: boolean;
  icon?: ReactNode;
  block?: boolean;
  type?: 'button' | 'submit';
}

export function Button({
  kind = 'primary',
  size = 'md',
  busy = false,
  icon,
  block = false,
  disabled = false,
  type = 'button',
  className,
  children,
  ...rest
}: ButtonProps) {
  const classes = ['btn', `btn-${kind}`, `btn-${size}`];
  if (block) classes.push('btn-block');
  if (busy) classes.push('is-busy');
  if (className) classes.push(className);
  return (
    <button {...rest} type={type} className={classes.join(' ')} disabled={disabled || busy} aria-busy={busy || undefined}>
      <span className="btn-content">
        {icon}
        {children}
      </span>
      {busy && (
        <span className="btn-spinner">
          <Spinner />
        </span>
      )}
    </button>
  );
}
