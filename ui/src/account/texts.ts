// The account screen's Persian texts. {name} stands for the value put in its place.

export const accountTexts = {
  title: 'حساب',
  subLeft: '{plan} · {days} روز مونده',
  noSub: 'اشتراک فعال نداری',
  settings: 'تنظیمات',
  autostart: 'اجرا با روشن شدن ویندوز',
  autostartSub: 'talvo بی‌صدا توی Tray باز می‌شه تا اگه اینترنتت عوض شد، IP جدید رو خودش ثبت کنه.',
  autostartFailed: 'تنظیم اجرای خودکار انجام نشد. دوباره امتحان کن.',
  ips: 'IPهای ثبت‌شده',
  ipCount: '{n} از {maxIps}',
  added: 'ثبت {ago}',
  thisNet: 'همین اینترنت',
  remove: 'حذف',
  removeLabel: 'حذف {ip}',
  noIps: 'هنوز هیچ IPای ثبت نکردی. DNS رو که روشن کنی، IP همین اینترنت خودکار ثبت می‌شه.',
  keep: 'تا {maxIps} تا IP نگه می‌داریم؛ بعدش قدیمی‌ترینش خودکار جاشو می‌ده به جدیده.',
  team: 'ابزار تیم',
  tester: 'تست تونل بازی (Windows)',
  help: 'راهنما و قوانین',
  signOut: 'خروج از حساب',
  signOutNote: 'خروج، چیزی رو که روشنه هم خاموش می‌کنه. ',
  version: 'talvo نسخه‌ی ',
} as const;

export const helpLinks = [
  { label: 'راهنمای نصب روی کنسول و PC', path: '/fa/setup' },
  { label: 'سؤال‌های رایج', path: '/fa/faq' },
  { label: 'وضعیت سرویس', path: '/fa/status' },
  { label: 'شرایط استفاده', path: '/fa/terms' },
  { label: 'حریم خصوصی', path: '/fa/privacy' },
] as const;
