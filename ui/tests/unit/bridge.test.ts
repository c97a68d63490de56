import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridge, invokeCommand, listenEvent } from '../../src/bridge/bridge';
import { setTransport } from '../../src/bridge/transport';
import { createBrowserTransport } from '../../src/bridge/browserTransport';
import { createHostTransport } from '../../src/bridge/hostTransport';
import { detectHost } from '../../src/bridge/inHost';
import { FakeTransport } from '../support/fakeTransport';

describe('bridge methods', () => {
  // The page-host contract: a key typo here breaks the host.
  const table: [string, () => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
    ['siteUrl', () => bridge.siteUrl(), 'site_url', undefined],
    ['api', () => bridge.api('GET', '/panel/overview'), 'api_request', { method: 'GET', path: '/panel/overview', body: null }],
    ['api with body', () => bridge.api('POST', '/x', { a: 1 }), 'api_request', { method: 'POST', path: '/x', body: { a: 1 } }],
    ['upload', () => bridge.upload('/orders/o1/proof', 'receipt', '/tmp/r.png'), 'api_upload',
      { path: '/orders/o1/proof', field: 'receipt', filePath: '/tmp/r.png', fields: {} }],
    ['upload with fields', () => bridge.upload('/p', 'f', '/a.jpg', { trackingCode: '12' }), 'api_upload',
      { path: '/p', field: 'f', filePath: '/a.jpg', fields: { trackingCode: '12' } }],
    ['pickImage', () => bridge.pickImage(), 'pick_image', undefined],
    ['dnsStatus', () => bridge.dnsStatus(), 'dns_status', undefined],
    ['dnsConnect', () => bridge.dnsConnect('192.0.2.1'), 'dns_connect', { server: '192.0.2.1' }],
    ['dnsDisconnect', () => bridge.dnsDisconnect(), 'dns_disconnect', undefined],
    ['registerIp', () => bridge.registerIp(), 'register_ip', undefined],
    ['dnsPing', () => bridge.dnsPing('192.0.2.1'), 'dns_ping', { server: '192.0.2.1' }],
    ['setMini', () => bridge.setMini(true), 'set_mini', { mini: true }],
    ['getAutostart', () => bridge.getAutostart(), 'get_autostart', undefined],
    ['setAutostart', () => bridge.setAutostart(false), 'set_autostart', { on: false }],
    ['openExternal', () => bridge.openExternal('https://x.example/'), 'open_external', { url: 'https://x.example/' }],
    ['appVersion', () => bridge.appVersion(), 'app_version', undefined],
    ['tunnelAvailable', () => bridge.tunnelAvailable(), 'tunnel_available', undefined],
    ['tunnelKey', () => bridge.tunnelKey(), 'tunnel_key', undefined],
    ['tunnelForgetKey', () => bridge.tunnelForgetKey(), 'tunnel_forget_key', undefined],
    ['tunnelStart', () => bridge.tunnelStart({ game: { id: 'r6' } }), 'tunnel_start', { session: { game: { id: 'r6' } } }],
    ['tunnelStatus', () => bridge.tunnelStatus(), 'tunnel_status', undefined],
    ['tunnelStop', () => bridge.tunnelStop(), 'tunnel_stop', undefined],
    ['gamesDetect', () => bridge.gamesDetect([{ id: 'a', name: 'A', processes: ['a.exe'] }]), 'games_detect',
      { games: [{ id: 'a', name: 'A', processes: ['a.exe'] }] }],
    ['gameLaunch', () => bridge.gameLaunch('steam://run/1'), 'game_launch', { url: 'steam://run/1', exe: null }],
    ['gameLaunch exe', () => bridge.gameLaunch(null, 'C:\\g.exe'), 'game_launch', { url: null, exe: 'C:\\g.exe' }],
    ['deviceName', () => bridge.deviceName(), 'device_name', undefined],
    ['otherVpns', () => bridge.otherVpns(), 'other_vpns', undefined],
  ];

  it.each(table)('%s sends its command with exactly its keys', async (_label, call, name, args) => {
    const fake = new FakeTransport();
    setTransport(fake);
    await call();
    expect(fake.calls).toEqual([{ name, args }]);
  });

  it('passes a command failure through unchanged', async () => {
    const fake = new FakeTransport().on('dns_connect', () => {
      throw 'uac_denied';
    });
    setTransport(fake);
    await expect(bridge.dnsConnect('1.2.3.4')).rejects.toBe('uac_denied');
  });

  it.each([
    ['onDns', bridge.onDns, 'talvo://dns'],
    ['onRegister', bridge.onRegister, 'talvo://register'],
    ['onMini', bridge.onMini, 'talvo://mini'],
    ['onTunnel', bridge.onTunnel, 'talvo://tunnel'],
  ] as const)('%s listens to %s', async (_label, on, event) => {
    const fake = new FakeTransport();
    setTransport(fake);
    const seen: unknown[] = [];
    const unlisten = await (on as (h: (p: unknown) => void) => Promise<() => void>)((p) => seen.push(p));
    fake.emit(event, { x: 1 });
    unlisten();
    fake.emit(event, { x: 2 });
    expect(seen).toEqual([{ x: 1 }]);
  });

  it('routes the window calls to the transport', async () => {
    const fake = new FakeTransport();
    setTransport(fake);
    await bridge.window.minimize();
    await bridge.window.hide();
    await bridge.window.startDragging();
    expect(fake.windowCalls).toEqual(['minimize', 'hide', 'startDragging']);
  });
});

describe('browser transport', () => {
  it('hands onMini the detail of a talvo://mini window event, and nothing after unlisten', async () => {
    setTransport(createBrowserTransport());
    const seen: boolean[] = [];
    const unlisten = await bridge.onMini((m) => seen.push(m));
    window.dispatchEvent(new CustomEvent('talvo://mini', { detail: true }));
    unlisten();
    window.dispatchEvent(new CustomEvent('talvo://mini', { detail: false }));
    expect(seen).toEqual([true]);
  });

  it('window calls do nothing', async () => {
    setTransport(createBrowserTransport());
    await expect(bridge.window.hide()).resolves.toBeUndefined();
    await expect(bridge.window.minimize()).resolves.toBeUndefined();
  });

  it('answers commands from the mock', async () => {
    vi.useFakeTimers();
    try {
      setTransport(createBrowserTransport());
      const version = invokeCommand('app_version');
      await vi.advanceTimersByTimeAsync(250);
      await expect(version).resolves.toBe('0.1.0-dev');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('host transport', () => {
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>).__talvo_ipc;
  });

  function installIpc() {
    const handlers = new Map<number, (p: unknown) => void>();
    const ipc = {
      invoke: vi.fn(async (cmd: string, args?: unknown) => {
        if (cmd === 'boom') throw 'failed:3';
        return { cmd, args };
      }),
      listen: vi.fn(async (_event: string, handler: (p: unknown) => void) => {
        handlers.set(7, handler);
        return 7;
      }),
      unlisten: vi.fn(async (_event: string, id: number) => void handlers.delete(id)),
    };
    (window as unknown as Record<string, unknown>).__talvo_ipc = ipc;
    return { ipc, handlers };
  }

  it('finds the host by its injected global', () => {
    expect(detectHost(window)).toBe(false);
    installIpc();
    expect(detectHost(window)).toBe(true);
    expect(detectHost(null)).toBe(false);
    expect(detectHost({ __talvo_ipc: null })).toBe(false);
  });

  it('invokes with an argument object and passes the error text through', async () => {
    const { ipc } = installIpc();
    setTransport(createHostTransport());
    await expect(invokeCommand('site_url')).resolves.toEqual({ cmd: 'site_url', args: {} });
    await expect(invokeCommand('dns_ping', { server: 's' })).resolves.toEqual({ cmd: 'dns_ping', args: { server: 's' } });
    await expect(invokeCommand('boom')).rejects.toBe('failed:3');
    expect(ipc.invoke).toHaveBeenCalledTimes(3);
  });

  it('listens and unlistens through the event module', async () => {
    const { ipc, handlers } = installIpc();
    setTransport(createHostTransport());
    const seen: unknown[] = [];
    const unlisten = await listenEvent('talvo://dns', (p) => seen.push(p));
    handlers.get(7)!({ active: true });
    unlisten();
    unlisten();
    await Promise.resolve();
    expect(seen).toEqual([{ active: true }]);
    expect(ipc.unlisten).toHaveBeenCalledTimes(1);
    expect(ipc.unlisten).toHaveBeenCalledWith('talvo://dns', 7);
  });

  it('a failed subscription rejects', async () => {
    const { ipc } = installIpc();
    ipc.listen.mockRejectedValueOnce('refused');
    setTransport(createHostTransport());
    await expect(listenEvent('talvo://dns', () => undefined)).rejects.toBe('refused');
  });

  it('window calls name the page window', async () => {
    const { ipc } = installIpc();
    setTransport(createHostTransport());
    await bridge.window.minimize();
    await bridge.window.hide();
    await bridge.window.startDragging();
    expect(ipc.invoke.mock.calls).toEqual([
      ['plugin:window|minimize', { label: 'main' }],
      ['plugin:window|hide', { label: 'main' }],
      ['plugin:window|start_dragging', { label: 'main' }],
    ]);
  });
});
