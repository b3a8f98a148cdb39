/** The program's version as the interface shows it (the same as the back end's configuration). */
export const APP_VERSION = '0.1.45';
