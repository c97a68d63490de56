import { isRecord } from '../lib/hasOwn';
import { mockApi, mockRegister } from './mockApi';
import { randomInt } from './rng';
import { DETECTED, DEVICE_NAME, OTHER_VPN, PUBLIC_KEY, RECEIPT_PATH, SITE_URL, ZONES } from './sample';
import { emit, inactiveDns, mockState, sleep } from './state';
import { tunnelStart, tunnelStop } from './tunnelSim';

const SERVER_PATTERN = /^\d{1,3}(\.\d{1,3}){3}$/;
const RECEIPT_PATTERN = /\.(jpe?g|png|webp)$/i;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

/** Answers a host command the way the desktop program would, from the mock's state. */
export async function mockInvoke(name: string, rawArgs?: Record<string, unknown>): Promise<unknown> {
  const args = isRecord(rawArgs) ? rawArgs : {};
  const state = mockState();
  await sleep(250);
  switch (name) {
    case 'site_url':
      return SITE_URL;
    case 'app_version':
      return '0.1.0-dev';
    case 'get_autostart':
      return state.autostart;
    case 'set_autostart':
      state.autostart = Boolean(args.on);
      return null;
    case 'set_mini':
      emit('talvo://mini', Boolean(args.mini));
      return null;
    case 'open_external': {
      // As the host does: only a lower-case http:// or https:// prefix, and never
      // with an opener, so that a service-supplied link cannot run script here.
      const url = str(args.url);
      if (!url.startsWith('https://') && !url.startsWith('http://')) throw 'bad_url';
      window.open(url, '_blank', 'noopener,noreferrer');
      return null;
    }
    case 'pick_image':
      return RECEIPT_PATH;
    case 'dns_ping':
      return str(args.server) ? randomInt(62, 92) : null;
    case 'dns_status':
      return { ...state.dns };
    case 'dns_connect': {
      await sleep(2200);
      const server = str(args.server);
      if (!SERVER_PATTERN.test(server)) throw 'invalid_server';
      const reg = mockRegister(state);
      state.dns = { active: true, server, zones: ZONES, verified: reg.result === 'ok', lastError: null };
      emit('talvo://dns', { ...state.dns });
      return { ...state.dns };
    }
    case 'dns_disconnect':
      await sleep(900);
      state.dns = inactiveDns();
      emit('talvo://dns', { ...state.dns });
      return { ...state.dns };
    case 'register_ip':
      return mockRegister(state);
    case 'tunnel_available':
      return true;
    case 'tunnel_key':
      return PUBLIC_KEY;
    case 'tunnel_forget_key':
    case 'game_launch':
      return null;
    case 'device_name':
      return DEVICE_NAME;
    case 'other_vpns':
      return state.flags.has('vpn') ? [OTHER_VPN] : [];
    case 'games_detect': {
      const games = Array.isArray(args.games) ? args.games : [];
      return games.filter(isRecord).map((g) => {
        const id = str(g.id);
        const found = Object.prototype.hasOwnProperty.call(DETECTED, id) ? DETECTED[id] : null;
        return {
          id,
          installed: !!found,
          running: false,
          exe: found?.exe ?? null,
          source: found ? 'steam' : null,
          launchUrl: found?.launchUrl ?? null,
        };
      });
    }
    case 'tunnel_start':
      return tunnelStart(args, state);
    case 'tunnel_status':
      return { ...state.tunnel };
    case 'tunnel_stop':
      return tunnelStop(state);
    case 'api_request':
      return mockApi(str(args.method) || 'GET', str(args.path), args.body ?? null);
    case 'api_upload': {
      const filePath = str(args.filePath);
      if (!RECEIPT_PATTERN.test(filePath)) return { status: 0, data: { error: 'invalid_receipt' } };
      const fields = isRecord(args.fields) ? args.fields : {};
      return mockApi('POST', str(args.path), { ...fields, receipt: filePath });
    }
    default:
      throw new Error('mock: unknown command ' + name);
  }
}
