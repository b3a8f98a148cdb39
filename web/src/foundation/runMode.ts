import { hasNativeBridge } from '../bridge/native';

/** The page runs inside the desktop shell. */
export const isApp: boolean = hasNativeBridge();
/** Phone builds only; the desktop shell never matches. */
export const isPhone: boolean =
  isApp && typeof navigator !== 'undefined' && /android|iphone|ipad|ipod/i.test(navigator.userAgent);
export const isDesktopApp: boolean = isApp && !isPhone;
