// The game launcher's and the game sheet's Persian texts. {name} stands for the value put in its place.

export const SOON = 'به‌زودی';

export const chipTexts = {
  soon: SOON,
  on: 'روشنه',
  run: 'در حال اجرا',
  ready: 'نصبه',
} as const;

export const badgeTexts = { dns: 'DNS', tunnel: 'تونل بازی' } as const;

export const noticeTexts = {
  endedOk: 'باشه',
  trial: 'تست رایگان {days} روزه منتظرته؛ بدون کارت بانکی، با یه دکمه فعال می‌شه.',
  trialButton: 'رایگان تستش کن',
  noPlan: 'اشتراک فعال نداری. یه Plan بردار تا بتونی بازی‌ها رو روشن کنی.',
  noPlanButton: 'دیدن پلن‌ها',
  vpn: 'این IP ایرانی نیست؛ احتمالاً VPN یا فیلترشکنت روشنه. خاموشش کن و دوباره «ثبت این اینترنت» رو بزن.',
  register: 'ثبت این اینترنت',
  login: 'نشستت تموم شده؛ IP اینترنتت ثبت نشد. از بخش حساب خارج شو و دوباره وارد شو.',
  noPlanDns: 'اشتراک DNS تموم شده؛ IP این اینترنت ثبت نشد. از بخش پلن‌ها تمدید کن.',
  failedNetwork: 'اینترنت قطع بود و IP ثبت نشد؛ خودش چند دقیقه دیگه دوباره امتحان می‌کنه.',
  failed: 'ثبت IP انجام نشد؛ خودش دوباره امتحان می‌کنه.',
  awaiting: 'فاکتور #{number} منتظر واریزه.',
  pendingOrder: 'سفارش #{number} منتظر تأییده؛ تأیید که شد، همین‌جا خبرت می‌کنیم.',
  invoiceButton: 'دیدن فاکتور',
} as const;

export const launcherTexts = {
  eyebrow: 'TALVO · لانچر بازی',
  title: 'بازیت رو انتخاب کن',
  sub: 'هر بازی همون چیزی رو روشن می‌کنه که لازم داره: یا DNS بازی، یا تونلِ مخصوص همون بازی. وب‌گردی هیچ‌وقت از talvo رد نمی‌شه.',
  loadFailed: 'لیست بازی‌ها نیومد. ',
  again: 'دوباره',
  loading: 'داریم لیست بازی‌ها رو می‌گیریم…',
  legal:
    'اسم و عکس بازی‌ها مال سازنده‌هاشونه. talvo فقط مسیر اینترنتِ بازی رو عوض می‌کنه؛ درباره‌ی قوانین هر بازی، حرف آخر با خودِ سازنده‌ست.',
} as const;

export const sheetTexts = {
  close: 'بستن',
  tagTunnel: 'تونلِ مخصوص بازی',
  tagDns: 'DNS بازی',
  tagSoon: SOON,
  tagOn: 'روشنه',
  tunnelWhat: 'ترافیکِ خودِ بازی از تونل talvo رد می‌شه تا سرورهای بازی اینترنتت رو قبول کنن.',
  tunnelWarn:
    'تا وقتی تونل روشنه، سایت‌ها و برنامه‌های دیگه باز نمی‌شن. بازی رو که ببندی، تونل خودش قطع می‌شه و اینترنتت مثل قبل می‌شه.',
  tunnelUac: 'هر بار روشن شدن، Windows یه بار اجازه می‌خواد («Yes» رو بزن). قطع کردنش اجازه نمی‌خواد.',
  dnsWhat: 'فقط Login، Store و صفحه‌های حساب لانچرش از DNS talvo رد می‌شن؛ خودِ بازی و بقیه‌ی اینترنتت دست‌نخورده می‌مونه.',
  dnsUac: 'روشن و خاموش کردنش هر بار یه اجازه‌ی Windows لازم داره.',
  running: 'همین الان در حال اجراست.',
  found: 'روی این PC پیداش کردیم',
  steam: ' (Steam)',
  epic: ' (Epic Games)',
  notFoundTunnel: 'روی این PC پیداش نکردیم. اگه نصبه، بعد از روشن شدن خودت بازش کن.',
  notFoundDns: 'بعد از روشن شدن، بازی رو مثل همیشه از لانچرش باز کن.',
  notReady: 'هنوز آماده نیست؛ داریم روش کار می‌کنیم.',
  other: 'الان {gameName} روشنه؛ با شروع این بازی، اون قطع می‌شه.',
  vpn: 'یه VPN دیگه روشنه ({names}). قبل از شروع خاموشش کن؛ وگرنه تونل بازی از داخل اون رد می‌شه و پینگت بالا می‌ره.',
  soon: SOON,
  open: 'باز کردن بازی',
  stop: 'قطع کن',
  needSub: 'اول اشتراک DNS بگیر',
  startGame: 'شروع بازی',
  turnOn: 'روشن کن',
  onlyOn: 'فقط روشن کن، خودم بازش می‌کنم',
} as const;

/** Fills {name} places; a value's own text is never read as a pattern. */
export function fill(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{([A-Za-z]+)\}/g, (whole, key: string) =>
    Object.prototype.hasOwnProperty.call(values, key) ? String(values[key]) : whole,
  );
}
