// Persian texts of the session bar, the status pill and the compact view. {name} stands for a value.

export const pillTexts = {
  stopping: 'در حال قطع…',
  starting: 'در حال روشن کردن…',
  tunnel: 'تونل · {gameName}',
  tunnelConnecting: 'تونل · در حال اتصال…',
  dnsWarn: 'DNS · نیاز به بررسی',
  dns: 'DNS · {gameName}',
  failed: 'وصل نشد',
  off: 'خاموش',
} as const;

export const barTexts = {
  starting: 'داریم روشنش می‌کنیم…',
  tunnelOn: '{gameName} · تونل روشنه',
  tunnelConnecting: '{gameName} · داریم تونل رو وصل می‌کنیم…',
  gameRunning: 'بازی بازه و ترافیکش از تونل talvo می‌ره.',
  gameClosed: 'بازی بسته شد؛ {autoStopInSec} ثانیه دیگه تونل خودش قطع می‌شه.',
  waiting: 'منتظریم بازی باز بشه؛ بازش کن.',
  tunnelWarn: 'تا وقتی تونل روشنه، سایت‌ها و برنامه‌های دیگه باز نمی‌شن؛ بازی رو که ببندی، خودش قطع می‌شه.',
  handshake: 'آخرین تماس با سرور: {ago}',
  session: 'این جلسه: {bytes}',
  today: 'امروز: {used} از {cap}',
  todayNoCap: 'امروز: {used} (بدون سقف)',
  dnsOn: '{gameName} · DNS بازی روشنه',
  dnsWarn: 'روشنه، ولی اسم بازی‌ها هنوز از talvo جواب نمی‌گیرن؛ چند ثانیه صبر کن.',
  dnsLine: 'فقط Login و Store لانچرها از talvo رد می‌شن؛ بقیه‌ی اینترنتت دست‌نخورده‌ست.',
  ping: 'پینگ DNS: {ms} ms',
  ip: 'IP: {ip}',
  registered: ' (ثبت شده)',
  stop: 'قطع کن',
} as const;

export const miniTexts = {
  signedOut: 'برای ورود یا ثبت‌نام، پنجره رو بزرگ کن.',
  expand: 'بزرگ کن',
  busy: 'یه لحظه…',
  tunnelLine: 'تونل بازی روشنه؛ تا وقتی روشنه، سایت‌های دیگه باز نمی‌شن.',
  dnsLine: 'DNS بازی روشنه؛ فقط لانچرها از talvo رد می‌شن.',
  nothing: 'هیچی روشن نیست',
  nothingLine: 'پنجره رو بزرگ کن و بازیت رو انتخاب کن.',
  stop: 'قطع',
  pick: 'انتخاب بازی',
  buy: 'خرید Plan',
  sub: 'اشتراک',
  daysLeft: '{days} روز مونده',
  inactive: 'فعال نیست',
} as const;
