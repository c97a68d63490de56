import { act, createEvent, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorTexts } from '../../src/bridge/errors';
import { PhoneCodeForm } from '../../src/session/PhoneCodeForm';
import { SessionProvider } from '../../src/session/SessionProvider';
import { SessionStore } from '../../src/session/sessionStore';
import { phoneCodeTexts as t } from '../../src/session/texts';
import { fakeService } from '../support/service';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

async function renderForm(signUp = false) {
  const go = vi.fn();
  render(
    <SessionProvider store={new SessionStore()}>
      <PhoneCodeForm
        go={go}
        signUp={signUp}
        title="title"
        sub="sub"
        submit="verify"
        other={{ label: 'other', step: signUp ? 'login' : 'register' }}
      />
    </SessionProvider>,
  );
  await settle();
  return go;
}

const phoneInput = () => screen.getByLabelText(t.phone) as HTMLInputElement;
const codeInput = () => screen.getByLabelText(t.code) as HTMLInputElement;

async function askCode(phone: string) {
  fireEvent.change(phoneInput(), { target: { value: phone } });
  fireEvent.click(screen.getByRole('button', { name: t.getCode }));
  await settle();
}

const okStart = { status: 200, data: { ok: true, ttl: 120, resendIn: 60, test: true } };

describe('PhoneCodeForm, phone step', () => {
  it('sends a phone typed in Persian digits with spaces as typed, only trimmed', async () => {
    const s = fakeService({ 'GET /panel/overview': { status: 401, data: null }, 'POST /auth/phone/start': okStart });
    await renderForm();
    await askCode('  ۰۹۱۲ ۱۲۳ ۴۵۶۷ ');
    expect(s.sent('POST /auth/phone/start').map((c) => c.args?.body)).toEqual([{ phone: '۰۹۱۲ ۱۲۳ ۴۵۶۷' }]);
    expect(screen.getByText(t.testInfo)).toBeInTheDocument();
    expect(screen.getByText('کد تا 2:00 دیگه معتبره.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: `${t.resendOpen}1:00${t.resendClose}` })).toBeDisabled();
  });

  it('refuses a number with 9 digits without sending it', async () => {
    const s = fakeService({ 'GET /panel/overview': { status: 401, data: null }, 'POST /auth/phone/start': okStart });
    await renderForm();
    await askCode('091212345');
    expect(screen.getByRole('alert')).toHaveTextContent(errorTexts.invalid_phone);
    expect(s.sent('POST /auth/phone/start')).toHaveLength(0);
  });

  it('disables "get code" while the phone is blank', async () => {
    fakeService({ 'GET /panel/overview': { status: 401, data: null } });
    await renderForm();
    fireEvent.change(phoneInput(), { target: { value: '   ' } });
    expect(screen.getByRole('button', { name: t.getCode })).toBeDisabled();
  });

  it('shows a service failure and stays on the phone step', async () => {
    fakeService({
      'GET /panel/overview': { status: 401, data: null },
      'POST /auth/phone/start': { status: 429, data: { error: 'otp_daily_cap' } },
    });
    await renderForm();
    await askCode('09121234567');
    expect(screen.getByRole('alert')).toHaveTextContent(errorTexts.otp_daily_cap);
    expect(phoneInput()).toBeInTheDocument();
  });

  it('otp_wait goes to the code step with no validity line and a counting resend button', async () => {
    fakeService({
      'GET /panel/overview': { status: 401, data: null },
      'POST /auth/phone/start': { status: 429, data: { error: 'otp_wait', wait: 42 } },
    });
    await renderForm();
    await askCode('09121234567');
    expect(screen.getByText(t.waitInfo)).toBeInTheDocument();
    expect(document.querySelector('.code-valid')!.textContent).toBe('');
    expect(screen.getByRole('button', { name: `${t.resendOpen}0:42${t.resendClose}` })).toBeDisabled();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByRole('button', { name: `${t.resendOpen}0:40${t.resendClose}` })).toBeDisabled();
    await act(() => vi.advanceTimersByTimeAsync(40_000));
    expect(screen.getByRole('button', { name: t.resend })).toBeEnabled();
    expect(document.querySelector('.code-valid')!.textContent).toBe('');
  });

  it('after otp_wait a code of unknown validity may still be sent', async () => {
    const s = fakeService({
      'GET /panel/overview': { status: 401, data: null },
      'POST /auth/phone/start': { status: 429, data: { error: 'otp_wait', wait: 42 } },
      'POST /auth/phone/verify': { status: 400, data: { error: 'otp_wrong', left: 2 } },
    });
    await renderForm();
    await askCode('09121234567');
    fireEvent.change(codeInput(), { target: { value: '5555' } });
    await settle();
    expect(s.sent('POST /auth/phone/verify').map((c) => c.args?.body)).toEqual([{ phone: '09121234567', code: '5555' }]);
    expect(screen.getByRole('alert')).toHaveTextContent('کد درست نیست. 2 بار دیگه می‌تونی امتحان کنی.');
  });

  it.each([
    ['a name with spaces around it', '  Sara ', { name: 'Sara' }],
    ['a one-letter name', ' S ', {}],
    ['a one-letter Persian name', 'س', {}],
    ['no name', '', {}],
  ])('sign-up with %s', async (_label, name, extra) => {
    const s = fakeService({
      'GET /panel/overview': { status: 401, data: null },
      'POST /auth/phone/start': okStart,
      'POST /auth/phone/verify': { status: 400, data: { error: 'otp_wrong', left: 4 } },
    });
    await renderForm(true);
    fireEvent.change(screen.getByLabelText(t.name), { target: { value: name } });
    await askCode('09351234567');
    fireEvent.change(codeInput(), { target: { value: '1234' } });
    await settle();
    expect(s.sent('POST /auth/phone/verify').map((c) => c.args?.body)).toEqual([
      { phone: '09351234567', code: '1234', ...extra },
    ]);
    // a failed sign-up starts no trial
    expect(s.sent('POST /panel/trial')).toHaveLength(0);
  });
});

describe('PhoneCodeForm, code step', () => {
  it('turns Persian digits into ASCII and verifies once at the fourth digit', async () => {
    let release!: () => void;
    const s = fakeService({
      'GET /panel/overview': { status: 401, data: null },
      'POST /auth/phone/start': okStart,
      'POST /auth/phone/verify': () =>
        new Promise((r) => {
          release = () => r({ status: 400, data: { error: 'otp_wrong', left: 3 } });
        }),
    });
    await renderForm();
    await askCode('09121234567');
    fireEvent.change(codeInput(), { target: { value: '۷۸' } });
    expect(codeInput().value).toBe('78');
    fireEvent.change(codeInput(), { target: { value: '۷۸۴۶' } });
    fireEvent.submit(codeInput().form!);
    fireEvent.submit(codeInput().form!);
    await settle();
    expect(s.sent('POST /auth/phone/verify').map((c) => c.args?.body)).toEqual([{ phone: '09121234567', code: '7846' }]);
    expect(codeInput()).toBeDisabled();
    release();
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('کد درست نیست. 3 بار دیگه می‌تونی امتحان کنی.');
    expect(codeInput().value).toBe('');
    expect(codeInput()).toBeEnabled();
  });

  it('stays busy after a successful sign-in, but not when the summary cannot be fetched', async () => {
    const s = fakeService({
      'GET /panel/overview': { status: 401, data: null },
      'POST /auth/phone/start': okStart,
      'POST /auth/phone/verify': { status: 200, data: { isNew: false } },
    });
    await renderForm();
    await askCode('09121234567');
    s.route('GET /panel/overview', { status: 0, data: { error: 'network' } });
    fireEvent.change(codeInput(), { target: { value: '7846' } });
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent(errorTexts.network);
    expect(codeInput()).toBeEnabled();
    expect(codeInput().value).toBe('');

    s.route('GET /panel/overview', () => new Promise(() => undefined));
    fireEvent.change(codeInput(), { target: { value: '7846' } });
    await settle();
    expect(codeInput()).toBeDisabled();
    expect(screen.getByRole('button', { name: 'verify' })).toHaveAttribute('aria-busy', 'true');
  });

  it.each(['otp_expired', 'otp_locked'])('%s expires the code at once', async (code) => {
    fakeService({
      'GET /panel/overview': { status: 401, data: null },
      'POST /auth/phone/start': okStart,
      'POST /auth/phone/verify': { status: 400, data: { error: code } },
    });
    await renderForm();
    await askCode('09121234567');
    // between two ticks of the countdown: the line must not read 0:01 first
    await act(() => vi.advanceTimersByTimeAsync(500));
    fireEvent.change(codeInput(), { target: { value: '1111' } });
    await settle();
    expect(document.querySelector('.code-valid')!.textContent).toBe(t.expired);
    expect(screen.getByRole('alert')).toHaveTextContent(errorTexts[code]);
    expect(codeInput().value).toBe('');
    expect(screen.getByRole('button', { name: 'verify' })).toBeDisabled();
    // expired until a new code is asked for
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(screen.getByText(t.expired)).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    fireEvent.click(screen.getByRole('button', { name: t.resend }));
    await settle();
    expect(screen.getByText('کد تا 2:00 دیگه معتبره.')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('reads expired when the validity runs out', async () => {
    fakeService({ 'GET /panel/overview': { status: 401, data: null }, 'POST /auth/phone/start': okStart });
    await renderForm();
    await askCode('09121234567');
    await act(() => vi.advanceTimersByTimeAsync(119_000));
    expect(screen.getByText('کد تا 0:01 دیگه معتبره.')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByText(t.expired)).toBeInTheDocument();
  });

  it.each([
    ['sign-in', false],
    ['sign-up, whose phone step has a name field', true],
  ])('%s: the code field has the focus on arrival', async (_label, signUp) => {
    fakeService({ 'GET /panel/overview': { status: 401, data: null }, 'POST /auth/phone/start': okStart });
    await renderForm(signUp);
    if (signUp) fireEvent.change(screen.getByLabelText(t.name), { target: { value: 'Sara' } });
    await askCode('09121234567');
    expect(document.activeElement).toBe(codeInput());
  });

  it('a wrong code leaves the focus in the code field', async () => {
    let release!: () => void;
    fakeService({
      'GET /panel/overview': { status: 401, data: null },
      'POST /auth/phone/start': okStart,
      'POST /auth/phone/verify': () =>
        new Promise((r) => {
          release = () => r({ status: 400, data: { error: 'otp_wrong', left: 2 } });
        }),
    });
    await renderForm();
    await askCode('09121234567');
    fireEvent.change(codeInput(), { target: { value: '1234' } });
    await settle();
    expect(codeInput()).toBeDisabled();
    // A browser drops the focus of a field that gets disabled; jsdom keeps
    // it, so the focus goes elsewhere here by hand.
    screen.getByRole('button', { name: t.changePhone }).focus();
    expect(document.activeElement).not.toBe(codeInput());
    release();
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('کد درست نیست. 2 بار دیگه می‌تونی امتحان کنی.');
    expect(document.activeElement).toBe(codeInput());
  });

  it('"change number" goes back keeping the phone and clearing the notices', async () => {
    fakeService({ 'GET /panel/overview': { status: 401, data: null }, 'POST /auth/phone/start': okStart });
    await renderForm();
    await askCode('09121234567');
    fireEvent.click(screen.getByRole('button', { name: t.changePhone }));
    expect(phoneInput().value).toBe('09121234567');
    expect(screen.queryByText(t.testInfo)).toBeNull();
  });

  it('neither step lets the browser submit the form', async () => {
    fakeService({ 'GET /panel/overview': { status: 401, data: null }, 'POST /auth/phone/start': okStart });
    await renderForm();
    const submitOf = (form: HTMLFormElement) => {
      const e = createEvent.submit(form);
      fireEvent(form, e);
      return e.defaultPrevented;
    };
    fireEvent.change(phoneInput(), { target: { value: '09121234567' } });
    expect(submitOf(phoneInput().form!)).toBe(true);
    await settle();
    expect(submitOf(codeInput().form!)).toBe(true);
  });

  it('the back button returns to welcome and the link goes to the other form', async () => {
    fakeService({ 'GET /panel/overview': { status: 401, data: null } });
    const go = await renderForm();
    fireEvent.click(screen.getByRole('button', { name: t.back }));
    fireEvent.click(screen.getByRole('button', { name: 'other' }));
    expect(go.mock.calls).toEqual([['welcome'], ['register']]);
  });
});
