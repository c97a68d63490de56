// The support chat's Persian texts.

export const supportTexts = {
  title: 'پشتیبانی',
  sub: 'پیامت مستقیم به تیم ما می‌رسه. معمولاً زود جواب می‌دیم.',
  panel: 'گفت‌وگو با پشتیبانی',
  name: 'پشتیبانی talvo',
  line: 'هر 5 ثانیه پیام‌های تازه رو می‌گیریم',
  greeting: 'سلام! سؤالت رو بنویس یا یکی از این‌ها رو بزن:',
  placeholder: 'پیامت رو بنویس…',
  input: 'پیام',
  send: 'ارسال',
} as const;

export const quickQuestions = [
  'DNS رو زدم ولی وصل نمی‌شه',
  'IP اینترنتم عوض شده',
  'یه سؤال درباره‌ی پرداخت',
  'بازیم باز نمی‌شه',
] as const;

export const noticeTexts = {
  payment_approved: 'پرداختت تأیید شد و اشتراکت فعاله. بازی خوبی داشته باشی!',
  payment_rejected: 'پرداختت تأیید نشد. اگه سؤالی داری همین‌جا بپرس.',
  reason: ' دلیل: ',
  order_cancelled: 'فاکتورت لغو شد.',
} as const;
