import { ApiError } from './api';
import { fill } from '../lib/fill';
import { hasOwn } from '../lib/hasOwn';

/** Persian messages for the service's error codes; {name} is filled from the error's data. */
export const errorTexts: Readonly<Record<string, string>> = Object.freeze({
  invalid_phone: "شماره موبایل درست نیست. مثل 09000000000 بنویسش.",
  invalid_code: "کد 4 رقمی رو کامل وارد کن.",
  otp_wrong: "کد درست نیست. {left} بار دیگه می‌تونی امتحان کنی.",
  otp_expired: "این کد منقضی شده. یه کد جدید بگیر.",
  otp_locked: "تعداد تلاش‌ها زیاد شد. یه کد جدید بگیر.",
  otp_wait: "{wait} ثانیه دیگه می‌تونی کد جدید بگیری.",
  otp_daily_cap: "امروز به اندازه‌ی کافی کد برای این شماره فرستادیم. فردا دوباره امتحان کن یا به پشتیبانی پیام بده.",
  sms_failed: "الان نتونستیم پیامک بفرستیم. چند دقیقه دیگه دوباره امتحان کن.",
  sms_unavailable: "ارسال پیامک موقتاً در دسترس نیست. چند دقیقه دیگه دوباره امتحان کن؛ اگه درست نشد، از ربات تلگرام talvo یا سایت به پشتیبانی پیام بده.",
  account_disabled: "این حساب غیرفعال شده. اگه فکر می‌کنی اشتباه شده، به پشتیبانی پیام بده.",
  invalid_name: "اسمت رو بنویس (حداقل 2 حرف).",
  too_many_requests: "درخواست‌ها زیاد بود. چند دقیقه دیگه دوباره امتحان کن.",
  trial_used: "تست رایگان قبلاً برای این حساب یا این اینترنت استفاده شده.",
  trial_disabled: "تست رایگان فعلاً بسته‌ست.",
  no_subscription: "اول یه اشتراک یا تست رایگان فعال کن.",
  no_ip: "IP اینترنتت تشخیص داده نشد. VPN دیگه‌ای روشنه؟ خاموشش کن و دوباره امتحان کن.",
  vpn_detected: "این IP ایرانی نیست؛ احتمالاً VPN یا فیلترشکنت روشنه. خاموشش کن و دوباره «ثبت این اینترنت» رو بزن.",
  payment_not_ready: "پرداخت هنوز راه‌اندازی نشده. از پشتیبانی بپرس.",
  order_pending: "یه سفارش منتظر تأیید داری. یه کم صبر کن.",
  proof_required: "عکس رسید یا کد پیگیری رو بفرست.",
  invalid_receipt: "فقط عکس JPG، PNG یا WEBP تا 5 مگابایت قبول می‌شه.",
  sales_closed: "فروش فعلاً بسته‌ست و به‌زودی باز می‌شه.",
  discount_invalid: "این کد تخفیف معتبر نیست.",
  discount_expired: "مهلت این کد تخفیف تموم شده.",
  discount_used_up: "ظرفیت این کد تخفیف پر شده.",
  discount_not_for_plan: "این کد برای این Plan نیست.",
  invalid_plan: "Plan انتخاب‌شده معتبر نیست.",
  invalid_text: "پیام خالیه یا خیلی طولانیه.",
  order_locked: "این فاکتور دیگه قابل تغییر نیست.",
  busy_try_again: "سرور شلوغه؛ چند ثانیه دیگه دوباره امتحان کن.",
  not_found: "پیدا نشد.",
  unauthorized: "دوباره وارد شو.",
  network: "به سرور وصل نشدیم. اینترنتت رو چک کن و دوباره امتحان کن.",
  default: "یه مشکلی پیش اومد. دوباره امتحان کن.",
});

/** The Persian message for any caught value; only an ApiError's code is looked up. */
export function errorText(error: unknown): string {
  const code = error instanceof ApiError ? error.code : 'default';
  const text = hasOwn(errorTexts, code) ? errorTexts[code] : errorTexts.default;
  if (!(error instanceof ApiError)) return text;
  return fill(text, error.data);
}

/** A failed command's reason as a word: a text is the word, an error gives its message, anything else `otherwise`. */
export function failureWord(reason: unknown, otherwise: string): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return otherwise;
}
