export const shellTexts = {
  productLabel: 'لانچر بازی',
  compact: 'حالت کوچک',
  expand: 'بزرگ کن',
  minimize: 'کوچک کردن',
  closeTitle: 'بستن؛ talvo توی Tray می‌مونه',
  close: 'بستن',
  navLabel: 'منوی اصلی',
  noSub: 'اشتراک فعال نداری',
  days: ' روز',
  tunnelOn: 'تونل بازی روشنه',
  dnsOn: 'DNS بازی روشنه',
  nothingOn: 'هیچی روشن نیست',
  pickGame: 'اول یه بازی انتخاب کن',
} as const;

export const navItems = [
  { id: 'home', label: 'بازی‌ها' },
  { id: 'plans', label: 'پلن‌ها' },
  { id: 'support', label: 'پشتیبانی' },
  { id: 'account', label: 'حساب' },
] as const;
