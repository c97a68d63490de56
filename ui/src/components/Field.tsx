import { useId, type InputHTMLAttributes, type ReactNode, type Ref } from 'react';

export interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: ReactNode;
  hint?: ReactNode;
  ltr?: boolean;
  /** The input element itself (for focusing it). */
  ref?: Ref<HTMLInputElement>;
}

export function Field({ label, hint, ltr = false, id, className, ...input }: FieldProps) {
  const generated = useId();
  const inputId = id ?? generated;
  return (
    <div className={`field${className ? ' ' + className : ''}`}>
      <label className="field-label" htmlFor={inputId}>
        {label}
      </label>
      <input
        {...input}
        id={inputId}
        className={`field-input${ltr ? ' field-ltr' : ''}`}
        dir={ltr ? 'ltr' : undefined}
        spellCheck={false}
      />
      {hint && <div className="field-hint">{hint}</div>}
    </div>
  );
}
