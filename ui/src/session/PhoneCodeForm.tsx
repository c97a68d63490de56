import { useEffect, useRef, useState, type FormEvent } from 'react';
import { ApiError } from '../bridge/api';
import { errorText, errorTexts } from '../bridge/errors';
import { BackIcon, Button, Field, Notice } from '../components';
import { clock } from '../lib/clock';
import { formatCountdown, toLatinDigits } from './digits';
import { useSession } from './SessionProvider';
import { phoneCodeTexts as t } from './texts';

export type AuthStep = 'welcome' | 'login' | 'register';

export const CODE_LENGTH = 4;
const MIN_PHONE_DIGITS = 10;

export interface PhoneCodeFormProps {
  go: (step: AuthStep) => void;
  signUp: boolean;
  title: string;
  sub: string;
  submit: string;
  other: { label: string; step: AuthStep };
}

const seconds = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function PhoneCodeForm({ go, signUp, title, sub, submit, other }: PhoneCodeFormProps) {
  const { sendCode, verifyCode } = useSession();
  const [step, setStep] = useState<'phone' | 'code'>('phone');
  const [name, setName] = useState('');
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState('');
  const [info, setInfo] = useState('');
  const [expiresAt, setExpiresAt] = useState<number | null>(null);
  const [resendAt, setResendAt] = useState(0);
  const [now, setNow] = useState(() => clock.now());
  // Tested and set synchronously: Enter and the fourth digit can land in one render.
  const busyRef = useRef(false);
  const mounted = useRef(true);

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (step !== 'code') return;
    setNow(clock.now());
    const id = setInterval(() => setNow(clock.now()), 1000);
    return () => clearInterval(id);
  }, [step]);

  const toCodeStep = () => {
    setCode('');
    setNow(clock.now());
    setStep('code');
  };

  const askCode = async () => {
    if (busyRef.current) return;
    if (toLatinDigits(phone).length < MIN_PHONE_DIGITS) {
      setInfo('');
      setError(errorTexts.invalid_phone);
      return;
    }
    setBusy(true);
    setError('');
    setInfo('');
    try {
      const reply = await sendCode(phone.trim());
      if (!mounted.current) return;
      const at = clock.now();
      const ttl = seconds(reply?.ttl);
      setExpiresAt(ttl === null ? null : at + ttl * 1000);
      setResendAt(at + (seconds(reply?.resendIn) ?? 0) * 1000);
      if (reply?.test === true) setInfo(t.testInfo);
      toCodeStep();
    } catch (e) {
      if (!mounted.current) return;
      const wait = e instanceof ApiError && e.code === 'otp_wait' ? seconds(e.data.wait) : null;
      if (wait !== null) {
        setResendAt(clock.now() + wait * 1000);
        setExpiresAt(null);
        setInfo(t.waitInfo);
        toCodeStep();
      } else {
        setError(errorText(e));
      }
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const verify = async (value: string) => {
    if (value.length !== CODE_LENGTH || busyRef.current) return;
    setBusy(true);
    setError('');
    try {
      const overview = await verifyCode(phone.trim(), value, { name, signUp });
      // With the summary in, the shell replaces these screens: stay busy until then.
      // Without it the page is still signed out, and waiting would never end.
      if (overview === null && mounted.current) {
        setError(errorText(new ApiError(0, 'network')));
        setCode('');
        setBusy(false);
      }
    } catch (e) {
      if (!mounted.current) return;
      setError(errorText(e));
      setCode('');
      if (e instanceof ApiError && (e.code === 'otp_expired' || e.code === 'otp_locked')) {
        setExpiresAt(clock.now() - 1);
      }
      setBusy(false);
    }
  };

  const valid = expiresAt === null ? null : Math.max(0, Math.ceil((expiresAt - now) / 1000));
  const resendLeft = Math.max(0, Math.ceil((resendAt - now) / 1000));
  const canSubmit = code.length === CODE_LENGTH && valid !== 0;

  const onPhoneSubmit = (e: FormEvent) => {
    e.preventDefault();
    void askCode();
  };

  const onCodeSubmit = (e: FormEvent) => {
    e.preventDefault();
    if (canSubmit) void verify(code);
  };

  const back = (
    <Button kind="ghost" size="sm" className="auth-back" icon={<BackIcon size={18} className="mirror" />} onClick={() => go('welcome')}>
      {t.back}
    </Button>
  );

  if (step === 'phone') {
    return (
      <form className="auth-card" noValidate onSubmit={onPhoneSubmit}>
        {back}
        <h2 className="auth-title">{title}</h2>
        <p className="auth-sub">{sub}</p>
        {signUp && (
          <Field label={t.name} autoComplete="name" maxLength={60} value={name} onChange={(e) => setName(e.target.value)} />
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
          value={phone}
          onChange={(e) => setPhone(e.target.value)}
        />
        {error && <Notice tone="bad">{error}</Notice>}
        <Button type="submit" size="lg" block busy={busy} disabled={phone.trim() === ''}>
          {t.getCode}
        </Button>
        <Button kind="ghost" block onClick={() => go(other.step)}>
          {other.label}
        </Button>
      </form>
    );
  }

  return (
    <form className="auth-card" noValidate onSubmit={onCodeSubmit}>
      {back}
      <h2 className="auth-title">{title}</h2>
      <p className="auth-sub">
        {t.sentBefore}
        {CODE_LENGTH}
        {t.sentMiddle}
        <b className="ltr">{phone.trim()}</b>
        {t.sentAfter}
      </p>
      <Field
        label={t.code}
        className="code-field"
        inputMode="numeric"
        ltr
        autoComplete="one-time-code"
        maxLength={CODE_LENGTH}
        disabled={busy}
        autoFocus
        value={code}
        onChange={(e) => {
          const digits = toLatinDigits(e.target.value).slice(0, CODE_LENGTH);
          setCode(digits);
          if (digits.length === CODE_LENGTH) void verify(digits);
        }}
      />
      <div className="code-valid" aria-live="polite">
        {valid === null ? '' : valid > 0 ? t.validBefore + formatCountdown(valid) + t.validAfter : t.expired}
      </div>
      {info && <Notice tone="info">{info}</Notice>}
      {error && <Notice tone="bad">{error}</Notice>}
      <Button type="submit" size="lg" block busy={busy} disabled={!canSubmit}>
        {submit}
      </Button>
      <Button kind="secondary" block disabled={busy || resendLeft > 0} onClick={() => void askCode()}>
        {resendLeft > 0 ? t.resendOpen + formatCountdown(resendLeft) + t.resendClose : t.resend}
      </Button>
      <Button
        kind="ghost"
        block
        onClick={() => {
          setError('');
          setInfo('');
          setStep('phone');
        }}
      >
        {t.changePhone}
      </Button>
    </form>
  );
}
