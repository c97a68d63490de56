// The plans screen's Persian texts. A text ending in a space is followed by a value.

export const statusTexts = {
  awaiting_payment: 'منتظر واریزتیم',
  pending: 'رسیدت رسید؛ داریم چکش می‌کنیم',
  processing: 'در حال فعال‌سازی',
  approved: 'پرداخت تأیید شد',
  rejected: 'پرداخت تأیید نشد',
  cancelled: 'لغو شد',
  expired: 'مهلت فاکتور تموم شد',
} as const;

export const stepTexts = ['انتخاب Plan', 'واریز', 'تأیید', 'فعال'] as const;

export const planTexts = {
  best: 'به‌صرفه‌ترین',
  saving: '% صرفه‌جویی',
  toman: 'تومان',
  perMonth: 'ماهی حدود ',
  perMonthEnd: ' تومان',
  monthly: 'ماه‌به‌ماه، هر وقت خواستی تمدید کن',
  days: ' روز',
  features: ['یه حساب برای PC، کنسول و گوشی', 'تا 3 اینترنت هم‌زمان', 'پشتیبانی چت توی اپ'],
  buy: ' رو می‌خوام',
} as const;

export const invoiceTexts = {
  invoice: 'فاکتور #',
  days: ' روز',
  cardNumber: 'شماره‌ی کارت',
  holder: 'به نام ',
  bank: ' · بانک ',
  amountToman: 'مبلغ به تومان',
  amountRial: 'مبلغ به ریال',
  discount: 'تخفیف (',
  exact: 'دقیقاً همین مبلغ رو بزن؛ نه یه تومن بیشتر، نه یه تومن کمتر.',
  auto: 'چند تومن به مبلغ اضافه شده تا واریزت خودکار شناخته بشه. واریز که کنی، چند ثانیه بعد اشتراکت همین‌جا فعال می‌شه.',
  validUntil: 'این فاکتور تا ',
  validUntilEnd: ' معتبره.',
  receiptTitle: 'رسید پرداخت',
  hintAuto: 'اگه بعد از 5 دقیقه خودکار فعال نشد، عکس رسید یا کد پیگیری رو بفرست.',
  hintManual: 'بعد از واریز، عکس رسید یا کد پیگیری رو بفرست تا اشتراکت فعال بشه.',
  pick: 'انتخاب عکس رسید',
  pickSub: 'JPG، PNG یا WEBP تا 5 مگ',
  chosen: 'انتخاب شد: ',
  change: 'برای عوض کردن دوباره بزن',
  tracking: 'کد پیگیری یا شماره‌ی مرجع (اختیاری)',
  send: 'فرستادن رسید',
  discountField: 'کد تخفیف داری؟',
  apply: 'اعمال',
  cancel: 'لغو فاکتور',
  checkingTitle: 'رسیدت رسید',
  checkingText: 'داریم چکش می‌کنیم. تأیید که شد، اشتراکت فعال می‌شه و توی پشتیبانی هم خبرت می‌کنیم.',
} as const;

export const outcomeTexts = {
  approvedTitle: 'پرداخت تأیید شد',
  approvedText: 'اشتراکت فعاله. برو خانه و دکمه رو بزن؛ بازی خوبی داشته باشی!',
  home: 'برو به خانه',
  rejected: 'پرداخت تأیید نشد',
  rejectedEnd: '. از پشتیبانی بپرس.',
  expired: 'مهلت فاکتور #{number} تموم شد. اگه واریز کردی، به پشتیبانی پیام بده؛ وگرنه یه فاکتور جدید بگیر.',
} as const;

export const plansScreenTexts = {
  title: 'پلن‌ها',
  subAuto: 'کارت‌به‌کارت؛ واریز که کنی، چند ثانیه بعد اشتراکت خودکار فعال می‌شه.',
  subManual: 'کارت‌به‌کارت؛ بعد از واریز، رسید رو همین‌جا بفرست.',
  active: 'اشتراکت فعاله. Plan جدید بخری، روزاش به آخر همین اضافه می‌شه.',
  closed: 'فروش فعلاً بسته‌ست و به‌زودی باز می‌شه.',
  trialTitle: ' روز تست رایگان',
  trialText: 'بدون کارت بانکی؛ با یه دکمه فعال می‌شه. راضی بودی، Plan خودتو بردار.',
  trialButton: 'رایگان تستش کن',
} as const;
