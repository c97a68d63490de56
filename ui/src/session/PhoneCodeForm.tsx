import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type FormEvent, type ReactNode } from 'react';
import { BackIcon, Button, Field, Notice } from '../components';
import { CODE_LENGTH, PhoneCodeFlow, canSubmit, resendSeconds, validSeconds, type PhoneCodeState } from './phoneCodeFlow';
import { formatCountdown } from './digits';
import { useSession } from './SessionProvider';
import { phoneCodeTexts as t } from './texts';


export type AuthStep = 'welcome' | 'login' | 'register';

export interface PhoneCodeFormProps {
  go: (step: AuthStep) => void;
  signUp: boolean;
  title: string;
  sub: string;
  submit: string;
  other: { label: string; step: AuthStep };
}

interface StepProps extends PhoneCodeFormProps {
  flow: PhoneCodeFlow;
  state: PhoneCodeState;
  back: ReactNode;
}

export function PhoneCodeForm(props: PhoneCodeFormProps) {
  const { sendCode, verifyCode } = useSession();
  const [flow] = useState(() => new PhoneCodeFlow({ sendCode, verifyCode }, props.signUp));
  const state = useSyncExternalStore(flow.subscribe, flow.getSnapshot);

  useEffect(() => {
    flow.start();
    return () => flow.stop();
  }, [flow]);

  const back = (
    <Button kind="ghost" size="sm" className="auth-back" icon={<BackIcon size={18} className="mirror" />} onClick={() => props.go('welcome')}>
      {t.back}
    </Button>
  );
  // One view per step, each with its own elements: the code field is never
  // the name field's input reused, so it gets the focus on arrival.
  return state.step === 'phone' ? (
    <PhoneStep key="phone" {...props} flow={flow} state={state} back={back} />
  ) : (
    <CodeStep key="code" {...props} flow={flow} state={state} back={back} />
  );
}

function PhoneStep({ flow, state, back, title, sub, signUp, other, go }: StepProps) {
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void flow.askCode();
  };
  return (
    <form className="auth-card" noValidate onSubmit={onSubmit}>
      {back}
      <h2 className="auth-title">{title}</h2>
      <p className="auth-sub">{sub}</p>
      {signUp && (
        <Field label={t.name} autoComplete="name" maxLength={60} value={state.name} onChange={(e) => flow.setName(e.target.value)} />
      )}
      <Field
        label={t.phone}
        type="tel"
        inputMode="tel"
        ltr
        placeholder={t.phonePlaceholder}
        autoComplete="tel"
        maxLength={24}
        autoFocus={!signUp}
        value={state.phone}
        onChange={(e) => flow.setPhone(e.target.value)}
      />
      {state.error && <Notice tone="bad">{state.error}</Notice>}
      <Button type="submit" size="lg" block busy={state.busy} disabled={state.phone.trim() === ''}>
        {t.getCode}
      </Button>
      <Button kind="ghost" block onClick={() => go(other.step)}>
        {other.label}
      </Button>
    </form>
  );
}

function CodeStep({ flow, state, back, title, submit }: StepProps) {
  const input = useRef<HTMLInputElement>(null);
  // Focused on arrival, and again when a check ends: the field is disabled
  // while the code is checked, and a disabled field loses the focus.
  useLayoutEffect(() => {
    if (!state.busy) input.current?.focus();
  }, [state.busy]);

  const valid = validSeconds(state);
  const resend = resendSeconds(state);
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    flow.submit();
  };
  return (
    <form className="auth-card" noValidate onSubmit={onSubmit}>
      {back}
      <h2 className="auth-title">{title}</h2>
      <p className="auth-sub">
        {t.sentBefore}
        {CODE_LENGTH}
        {t.sentMiddle}
        <b className="ltr">{state.phone.trim()}</b>
        {t.sentAfter}
      </p>
      <Field
        ref={input}
        label={t.code}
        className="code-field"
        inputMode="numeric"
        ltr
        autoComplete="one-time-code"
        maxLength={CODE_LENGTH}
        disabled={state.busy}
        value={state.code}
        onChange={(e) => flow.setCode(e.target.value)}
      />
      <div className="code-valid" aria-live="polite">
        {valid === null ? '' : valid > 0 ? t.validBefore + formatCountdown(valid) + t.validAfter : t.expired}
      </div>
      {state.info && <Notice tone="info">{state.info}</Notice>}
      {state.error && <Notice tone="bad">{state.error}</Notice>}
      <Button type="submit" size="lg" block busy={state.busy} disabled={!canSubmit(state)}>
        {submit}
      </Button>
      <Button kind="secondary" block disabled={state.busy || resend > 0} onClick={() => void flow.askCode()}>
        {resend > 0 ? t.resendOpen + formatCountdown(resend) + t.resendClose : t.resend}
      </Button>
      <Button kind="ghost" block onClick={flow.changePhone}>
        {t.changePhone}
      </Button>
    </form>
  );
}
