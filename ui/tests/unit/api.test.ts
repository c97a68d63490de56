import { describe, expect, it } from 'vitest';
import { ApiError, apiFetch, apiUploadFile, unwrapApiReply } from '../../src/bridge/api';
import { errorText, errorTexts } from '../../src/bridge/errors';
import { setTransport } from '../../src/bridge/transport';
import { FakeTransport } from '../support/fakeTransport';

function caught(fn: () => unknown): ApiError {
  try {
    fn();
  } catch (e) {
    if (e instanceof ApiError) return e;
    throw e;
  }
  throw new Error('did not throw');
}

describe('unwrapApiReply', () => {
  it.each([
    ['status 0 with a word', { status: 0, data: { error: 'invalid_receipt', x: 1 } }, 0, 'invalid_receipt', {}],
    ['status 0 with null data', { status: 0, data: null }, 0, 'network', {}],
    ['status 0 with a non-text error', { status: 0, data: { error: 5 } }, 0, 'network', {}],
    ['401 without a body', { status: 401, data: null }, 401, 'unauthorized', {}],
    ['500 without a body', { status: 500, data: null }, 500, 'default', {}],
    ['409 with a code', { status: 409, data: { error: 'order_pending', n: 2 } }, 409, 'order_pending', { error: 'order_pending', n: 2 }],
    ['199', { status: 199, data: 'text' }, 199, 'default', {}],
    ['300', { status: 300, data: [1] }, 300, 'default', {}],
    ['not a reply', null, 0, 'network', {}],
  ])('%s', (_label, reply, status, code, data) => {
    const e = caught(() => unwrapApiReply(reply as never));
    expect(e).toBeInstanceOf(Error);
    expect(e.message).toBe(code);
    expect({ status: e.status, code: e.code, data: e.data }).toEqual({ status, code, data });
  });

  it.each([
    [{ status: 200, data: { a: 1 } }, { a: 1 }],
    [{ status: 204, data: null }, null],
    [{ status: 299, data: [1, 2] }, [1, 2]],
  ])('2xx yields the data as it is', (reply, data) => {
    expect(unwrapApiReply(reply)).toEqual(data);
  });
});

describe('apiFetch and apiUploadFile', () => {
  it.each([
    ['no options', undefined, 'GET', null],
    ['a body and no method', { json: { phone: '1' } }, 'POST', { phone: '1' }],
    ['POST without a body', { method: 'POST' }, 'POST', null],
    ['DELETE with a body', { method: 'DELETE', json: {} }, 'DELETE', {}],
  ])('%s', async (_label, options, method, body) => {
    const fake = new FakeTransport().on('api_request', () => ({ status: 200, data: { ok: true } }));
    setTransport(fake);
    await expect(apiFetch('/panel/trial', options)).resolves.toEqual({ ok: true });
    expect(fake.calls[0]).toEqual({ name: 'api_request', args: { method, path: '/panel/trial', body } });
  });

  it('a command that fails becomes network with status 0', async () => {
    setTransport(
      new FakeTransport().on('api_request', () => {
        throw 'Command api_request not found';
      }),
    );
    await expect(apiFetch('/x')).rejects.toMatchObject({ status: 0, code: 'network', data: {} });
  });

  it('an error reply becomes its ApiError', async () => {
    setTransport(new FakeTransport().on('api_request', () => ({ status: 400, data: { error: 'otp_wrong', left: 2 } })));
    await expect(apiFetch('/auth/phone/verify', { json: {} })).rejects.toMatchObject({
      status: 400,
      code: 'otp_wrong',
      data: { left: 2 },
    });
  });

  it('uploads go through api_upload and unwrap the same way', async () => {
    const fake = new FakeTransport().on('api_upload', () => ({ status: 0, data: { error: 'invalid_receipt' } }));
    setTransport(fake);
    await expect(apiUploadFile('/orders/o1/proof', 'receipt', '/a.gif')).rejects.toMatchObject({ status: 0, code: 'invalid_receipt' });
    expect(fake.calls[0].args).toEqual({ path: '/orders/o1/proof', field: 'receipt', filePath: '/a.gif', fields: {} });
    setTransport(new FakeTransport().on('api_upload', () => Promise.reject('x')));
    await expect(apiUploadFile('/p', 'receipt', '/a.png', { trackingCode: '1' })).rejects.toMatchObject({ code: 'network' });
  });
});

describe('errorText', () => {
  it('has 34 entries ending with default', () => {
    const keys = Object.keys(errorTexts);
    expect(keys).toHaveLength(34);
    expect(keys[keys.length - 1]).toBe('default');
  });

  it.each([
    ['otp_wrong with left', new ApiError(400, 'otp_wrong', { left: 3 }), 'کد درست نیست. 3 بار دیگه می‌تونی امتحان کنی.'],
    ['otp_wrong without left', new ApiError(400, 'otp_wrong', {}), 'کد درست نیست. {left} بار دیگه می‌تونی امتحان کنی.'],
    ['otp_wait with a text', new ApiError(429, 'otp_wait', { wait: '42' }), '42 ثانیه دیگه می‌تونی کد جدید بگیری.'],
    ['an object value stays unfilled', new ApiError(400, 'otp_wrong', { left: { n: 1 } }), errorTexts.otp_wrong],
    ['an inherited value stays unfilled', new ApiError(400, 'otp_wrong', Object.create({ left: 9 })), errorTexts.otp_wrong],
    ['an unknown code', new ApiError(400, 'weird_code', {}), errorTexts.default],
    ['constructor', new ApiError(400, 'constructor', {}), errorTexts.default],
    ['__proto__', new ApiError(400, '__proto__', {}), errorTexts.default],
    ['a plain Error', new Error('otp_wrong'), errorTexts.default],
    ['a command word', 'uac_denied', errorTexts.default],
    ['nothing', undefined, errorTexts.default],
    ['network', new ApiError(0, 'network'), 'به سرور وصل نشدیم. اینترنتت رو چک کن و دوباره امتحان کن.'],
  ])('%s', (_label, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
