// Sample values of the browser-mode backend. Every address is a reserved name
// or documentation range, so nothing here points at a real host.
export const SITE_URL = 'https://talvo.example';
export const DNS_SERVER = '192.0.2.53';
export const CURRENT_IP = '203.0.113.7';
export const SERVER_ENDPOINT = '198.51.100.20:51820';
export const TUNNEL_ADDRESS = '10.77.0.2/32';
export const SAMPLE_NAME = 'آرش';
export const SAMPLE_PHONE = '09121234567';
export const NEW_USER_NAME = 'کاربر talvo';
export const PUBLIC_KEY = 'bW9jay1kZXZpY2UtcHVibGljLWtleS0wMDAwMDAwMDA=';
export const DEVICE_NAME = 'DESKTOP-MOCK';
export const RECEIPT_PATH = 'C:\\Users\\mock\\Pictures\\receipt.jpg';
export const OTHER_VPN = 'AmneziaVPN';
export const ZONES = 26;
export const ADMIN_REPLY = 'سلام! پیامت رسید؛ الان چکش می‌کنیم و خبرت می‌کنیم.';

export const CARD = { number: '6037990000001234', name: 'آرش نمونه', bank: 'ملی' };

export const PLANS = {
  monthly: { months: 1, days: 30, price: 125_000 },
  quarterly: { months: 3, days: 90, price: 293_000 },
  yearly: { months: 12, days: 365, price: 1_124_000 },
} as const;
export type PlanKey = keyof typeof PLANS;

export const DEVICE_RECORD = {
  deviceId: 'dev1',
  address: '10.77.0.2/32',
  dns: ['10.77.0.1'],
  server: {
    publicKey: 'c2FtcGxlLXNlcnZlci1wdWJsaWMta2V5LTAwMDAwMDA=',
    endpoint: SERVER_ENDPOINT,
    mtu: 1280,
    jc: 4,
    jmin: 40,
    jmax: 70,
    s1: 0,
    s2: 0,
    h1: 1,
    h2: 2,
    h3: 3,
    h4: 4,
  },
};

const dnsGame = (id: string, name: string, cover = true, platforms = ['windows']) => ({
  id,
  name,
  cover: cover ? `/games/${id}-240.webp` : '',
  platforms,
  method: 'dns',
});

/** The sample catalogue, in the service's order. */
export function sampleGames(tunnelOn: boolean): unknown[] {
  return [
    { id: 'codm', name: 'Call of Duty: Mobile', cover: '', platforms: ['android', 'ios'], method: 'dns' },
    dnsGame('cod', 'Call of Duty'),
    dnsGame('fc26', 'EA SPORTS FC 26'),
    dnsGame('apex', 'Apex Legends'),
    dnsGame('fortnite', 'Fortnite'),
    dnsGame('valorant', 'VALORANT', false),
    dnsGame('lol', 'League of Legends', false, ['windows', 'mac']),
    dnsGame('r6', 'Rainbow Six Siege'),
    dnsGame('bf6', 'Battlefield 6'),
    dnsGame('ow2', 'Overwatch 2'),
    dnsGame('rocketleague', 'Rocket League'),
    {
      id: 'rivals',
      name: 'Marvel Rivals',
      cover: '/games/rivals-240.webp',
      platforms: ['windows'],
      method: 'tunnel',
      windows: { processes: ['Marvel-Win64-Shipping.exe'] },
      note: 'به‌زودی',
      enabled: tunnelOn,
    },
    {
      id: 'finals',
      name: 'THE FINALS',
      cover: '/games/finals-240.webp',
      platforms: ['windows'],
      method: 'tunnel',
      windows: { processes: ['Discovery.exe'] },
      note: 'به‌زودی',
      enabled: tunnelOn,
    },
  ];
}

export const DETECTED: Record<string, { launchUrl: string; exe: string | null }> = {
  rivals: { launchUrl: 'steam://rungameid/2767030', exe: 'C:\\Games\\Steam\\steamapps\\common\\Rivals\\Marvel-Win64-Shipping.exe' },
  finals: { launchUrl: 'steam://rungameid/2073850', exe: null },
};
