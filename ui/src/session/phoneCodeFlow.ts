import { ApiError } from '../bridge/api';
import { errorText, errorTexts } from '../bridge/errors';
import { clock } from '../lib/clock';
import { Store } from '../lib/store';
import { toLatinDigits } from './digits';
import type { CodeReply, Overview } from './sessionStore';
import { phoneCodeTexts as t } from './texts';

export const CODE_LENGTH = 4;
const MIN_PHONE_DIGITS = 10;
const TICK_MS = 1000;

export interface PhoneCodeState {
  step: 'phone' | 'code';
  name: string;
  phone: string;
  code: string;
  busy: boolean;
  error: string;
  info: string;
  /** When the code stops being valid; null when that is not known (after otp_wait). */
  expiresAt: number | null;
  /** When another code may be asked for; 0 at first. */
  resendAt: number;
  /** The time the countdowns are read against, moved on every second of the code step. */
  now: number;
}

export interface PhoneCodeService {
  sendCode: (phone: string) => Promise<CodeReply>;
  verifyCode: (phone: string, code: string, options?: { name?: string; signUp?: boolean }) => Promise<Overview | null>;
}

/** Seconds of validity left: null when unknown, else rounded up and at least 0. */
export function validSeconds(s: PhoneCodeState): number | null {
  return s.expiresAt === null ? null : Math.max(0, Math.ceil((s.expiresAt - s.now) / 1000));
}

export function resendSeconds(s: PhoneCodeState): number {
  return Math.max(0, Math.ceil((s.resendAt - s.now) / 1000));
}

/** The code may be sent: four digits, and not a code known to have expired. */
export function canSubmit(s: PhoneCodeState): boolean {
  return s.code.length === CODE_LENGTH && validSeconds(s) !== 0;
}

const seconds = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/**
 * The sign-in and sign-up form without its views: the number, the code, the
 * countdowns and the calls to the service. The views read it through
 * getSnapshot/subscribe and call its operations.
 */
export class PhoneCodeFlow extends Store<PhoneCodeState> {
  private stopTick: (() => void) | null = null;
  // Tested and set synchronously: Enter and the fourth digit can land in one render.
  private busy = false;

  constructor(
    private readonly service: PhoneCodeService,
    private readonly signUp: boolean,
  ) {
    super({
      step: 'phone',
      name: '',
      phone: '',
      code: '',
      busy: false,
      error: '',
      info: '',
      expiresAt: null,
      resendAt: 0,
      now: clock.now(),
    });
  }

  /** The form is on screen: the countdown may tick. */
  start(): void {
    if (!this.mounted) this.beginRun();
    this.syncTimer();
  }

  /** The form left the screen: no timer, and late answers change nothing. */
  stop(): void {
    this.endRun();
    this.syncTimer();
  }

  /** Every change also starts or stops the countdown's tick. */
  protected override set(next: Partial<PhoneCodeState>): void {
    super.set(next);
    this.syncTimer();
  }

  private syncTimer(): void {
    const want = this.mounted && this.snapshot.step === 'code';
    if (want && this.stopTick === null) {
      this.stopTick = this.every(TICK_MS, () => this.set({ now: clock.now() }));
    } else if (!want && this.stopTick !== null) {
      this.stopTick();
      this.stopTick = null;
    }
  }

  private setBusy(busy: boolean, more: Partial<PhoneCodeState> = {}): void {
    this.busy = busy;
    this.set({ ...more, busy });
  }

  setName = (name: string): void => this.set({ name });

  setPhone = (phone: string): void => this.set({ phone });

  /** A change of the code field: its digits, cut to four; the fourth verifies at once. */
  setCode = (typed: string): void => {
    const code = toLatinDigits(typed).slice(0, CODE_LENGTH);
    this.set({ code });
    if (code.length === CODE_LENGTH) void this.verify();
  };

  /** Back to the number, which stays as typed. */
  changePhone = (): void => this.set({ step: 'phone', error: '', info: '' });

  private toCodeStep(more: Partial<PhoneCodeState>): void {
    this.set({ ...more, code: '', now: clock.now(), step: 'code' });
  }

  askCode = async (): Promise<void> => {
    if (this.busy) return;
    const phone = this.snapshot.phone;
    if (toLatinDigits(phone).length < MIN_PHONE_DIGITS) {
      this.set({ info: '', error: errorTexts.invalid_phone });
      return;
    }
    this.setBusy(true, { error: '', info: '' });
    try {
      const reply = await this.service.sendCode(phone.trim());
      if (!this.mounted) return;
      const at = clock.now();
      const ttl = seconds(reply?.ttl);
      this.toCodeStep({
        expiresAt: ttl === null ? null : at + ttl * 1000,
        resendAt: at + (seconds(reply?.resendIn) ?? 0) * 1000,
        info: reply?.test === true ? t.testInfo : '',
      });
    } catch (e) {
      if (!this.mounted) return;
      const wait = e instanceof ApiError && e.code === 'otp_wait' ? seconds(e.data.wait) : null;
      if (wait !== null) {
        this.toCodeStep({ resendAt: clock.now() + wait * 1000, expiresAt: null, info: t.waitInfo });
      } else {
        this.set({ error: errorText(e) });
      }
    } finally {
      if (this.mounted) this.setBusy(false);
      else this.busy = false;
    }
  };

  /** The code step's submit: only a code that may be sent. */
  submit = (): void => {
    if (canSubmit(this.snapshot)) void this.verify();
  };

  verify = async (): Promise<void> => {
    const code = this.snapshot.code;
    if (code.length !== CODE_LENGTH || this.busy) return;
    const { name, phone } = this.snapshot;
    this.setBusy(true, { error: '' });
    try {
      const overview = await this.service.verifyCode(phone.trim(), code, { name, signUp: this.signUp });
      // With the summary in, the shell replaces these screens: stay busy until then.
      // Without it the page is still signed out, and waiting would never end.
      if (overview === null && this.mounted) {
        this.setBusy(false, { error: errorText(new ApiError(0, 'network')), code: '' });
      }
    } catch (e) {
      if (!this.mounted) {
        this.busy = false;
        return;
      }
      const more: Partial<PhoneCodeState> = { error: errorText(e), code: '' };
      if (e instanceof ApiError && (e.code === 'otp_expired' || e.code === 'otp_locked')) {
        // Read against the same instant, so that the line says expired at once.
        const now = clock.now();
        more.now = now;
        more.expiresAt = now - 1;
      }
      this.setBusy(false, more);
    }
  };
}
