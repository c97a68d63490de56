// The play controller's Persian texts.

export const DEFAULT_GAME_NAME = 'بازی';
export const DNS_SESSION_NAME = 'DNS بازی‌ها';

export type Phase = 'checking' | 'device' | 'uac' | 'launching' | 'stopping';

export const phaseTexts: Readonly<Record<Phase, string>> = Object.freeze({
  checking: 'داریم اشتراکت رو چک می‌کنیم…',
  device: 'داریم این PC رو برای تونل ثبت می‌کنیم…',
  uac: 'Windows یه پنجره‌ی اجازه نشون می‌ده؛ «Yes» رو بزن.',
  launching: 'داریم بازی رو باز می‌کنیم…',
  stopping: 'داریم قطعش می‌کنیم…',
});

/** What the launcher says about a tunnel session that ended; a stop the user asked for says nothing. */
export const endedTexts: Readonly<Record<string, string | null>> = Object.freeze({
  user: null,
  game_exited: 'بازی بسته شد؛ تونل هم خودش قطع شد و اینترنتت مثل قبل شد.',
  game_not_started: 'بازی باز نشد؛ تونل بعد از چند دقیقه انتظار خودش قطع شد.',
  parent_exited: 'تونل قطع شد.',
  gone: 'تونل قطع شد.',
});
export const ENDED_DEFAULT = 'تونل قطع شد.';

export const ctaTexts = {
  plans: 'دیدن Plan‌ها',
  ok: 'باشه',
  support: 'پیام به پشتیبانی',
  retry: 'دوباره امتحان کن',
} as const;

// {game} is the game's name; {cap} the bracketed daily cap or nothing.
export const cardTexts = {
  no_subscription: ['اشتراک فعال نداری', 'برای بازی با talvo یه Plan بگیر یا تست رایگان رو فعال کن؛ بعد برگرد همین‌جا.'],
  cap_reached: ['سهم امروزت تموم شد', 'سقف روزانه‌ی تونلِ بازی{cap} پر شده. ساعت 00:00 به وقت تهران دوباره پر می‌شه.'],
  disabled: ['تونلِ بازی برات بسته‌ست', 'دسترسی تونلِ بازی برای حسابت غیرفعال شده. اگه فکر می‌کنی اشتباهه، به پشتیبانی پیام بده.'],
  coming_soon: ['به‌زودی', '{game} هنوز آماده نیست؛ داریم روش کار می‌کنیم.'],
  not_ready: ['تونلِ بازی هنوز آماده نیست', 'داریم سرورش رو راه می‌ندازیم؛ به‌زودی همین‌جا روشن می‌شه.'],
  uac_denied: ['اجازه ندادی', 'برای روشن کردن مسیر بازی، Windows یه بار اجازه می‌خواد. دوباره بزن و توی پنجره‌ش «Yes» رو انتخاب کن.'],
  engine: ['موتور تونل پیدا نشد', 'فایل‌های تونل کنار برنامه نیستن (شاید آنتی‌ویروس برشون داشته). talvo رو دوباره نصب کن؛ اگه درست نشد به پشتیبانی بگو.'],
  adapter: ['Windows کارت شبکه‌ی تونل رو نساخت', 'یه بار دیگه امتحان کن. اگه VPN دیگه‌ای روشنه، اول خاموشش کن؛ اگه باز نشد به پشتیبانی بگو.'],
  busy: ['یه تونل دیگه هنوز روشنه', 'اول همون رو از نوار بالا قطع کن، بعد دوباره بزن.'],
  settings: ['تنظیمات تونل درست نرسید', 'چند دقیقه دیگه دوباره امتحان کن. اگه باز نشد، به پشتیبانی بگو.'],
  timeout: ['تونل دیر روشن شد', 'اگه پنجره‌ی اجازه‌ی Windows پشت پنجره‌های دیگه مونده، پیداش کن و «Yes» رو بزن؛ بعد دوباره امتحان کن.'],
  tunnel_unavailable: ['سرور تونل الان در دسترس نیست', 'چند دقیقه دیگه دوباره امتحان کن؛ داریم درستش می‌کنیم.'],
  network: ['به سرور وصل نشدیم', 'اینترنتت رو چک کن و دوباره امتحان کن.'],
  unauthorized: ['نشستت تموم شده', 'از بخش حساب خارج شو و دوباره وارد شو.'],
  dns_failed: ['DNS بازی روشن نشد', 'دوباره امتحان کن؛ اگه نشد به پشتیبانی پیام بده.'],
  launch_failed: ['بازی خودش باز نشد', 'مسیرش روشنه؛ {game} رو خودت از Steam، Epic یا میانبرش باز کن.'],
  default: ['یه مشکلی پیش اومد', 'دوباره امتحان کن.'],
} as const satisfies Record<string, readonly [string, string]>;
