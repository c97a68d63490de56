// The sign-in screens' own texts.
export const welcomeTexts = {
  eyebrow: 'TALVO DNS · گیمینگ بی‌تحریم',
  title: 'Login و Store قفله؟',
  titleAccent: 'با talvo، لانچرها بازن.',
  body: 'یه دکمه بزن تا Login، Store و آپدیت لانچرهای PC روی همین Windows باز بشه. بقیه‌ی اینترنتت دست‌نخورده می‌مونه.',
  chipsLabel: 'لانچرهایی که پوشش می‌دیم',
  chips: ['EA app', 'Ubisoft Connect', 'Battle.net', 'Epic Games', 'Riot Client', 'Xbox app'],
  register: 'رایگان تستش کن',
  login: 'حساب دارم، ورود',
  fine: 'Ping بازی همون اینترنت خودته. talvo فقط تحریم Login و Store رو برمی‌داره.',
} as const;

export const formTexts = {
  login: {
    title: 'خوش برگشتی!',
    sub: 'شماره موبایلت رو بزن؛ یه کد 4 رقمی برات پیامک می‌شه. حساب نداشته باشی، همین‌جا ساخته می‌شه.',
    submit: 'تأیید و ورود',
    other: 'حساب نداری؟ بیا ثبت‌نام کن',
  },
  register: {
    title: 'حساب بساز و شروع کن',
    sub: 'فقط شماره موبایل؛ یه کد 4 رقمی برات پیامک می‌شه و تست رایگانت خودکار فعال می‌شه.',
    submit: 'تأیید و ساخت حساب',
    other: 'قبلاً ثبت‌نام کردی؟ بیا تو',
  },
} as const;

export const phoneCodeTexts = {
  back: 'برگشت',
  name: 'اسمت (اختیاری)',
  phone: 'شماره موبایل',
  phonePlaceholder: '09000000000',
  getCode: 'دریافت کد',
  testInfo: '🧪 حالت تست: کد به‌جای پیامک برای پشتیبانی فرستاده شد. برای گرفتن کد به پشتیبانی پیام بده.',
  waitInfo: 'چند لحظه پیش یه کد برای این شماره فرستادیم. اگه رسیده، همونو وارد کن.',
  sentBefore: 'کد ',
  sentMiddle: ' رقمی‌ای که به ',
  sentAfter: ' پیامک شد رو وارد کن.',
  code: 'کد تأیید',
  validBefore: 'کد تا ',
  validAfter: ' دیگه معتبره.',
  expired: 'کد منقضی شد؛ یه کد جدید بگیر.',
  resend: 'ارسال دوباره‌ی کد',
  resendOpen: 'ارسال دوباره‌ی کد (',
  resendClose: ')',
  changePhone: 'عوض کردن شماره',
} as const;

export const splashTexts = {
  loading: 'یه لحظه صبر کن…',
  offlineTitle: 'به سرور وصل نشدیم',
  offlineBody: 'اینترنتت رو چک کن و دوباره امتحان کن. اگه VPN دیگه‌ای روشنه، یه بار خاموشش کن.',
  retry: 'دوباره امتحان کن',
} as const;
