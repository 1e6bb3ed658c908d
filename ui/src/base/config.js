// Names and addresses the page shows or opens. One place for each, so a rebranding or
// another web site touches nothing else.
export const BRAND = 'Orvune';
export const PRODUCT_NAME = 'Quillstave';
export const MAKER_URL = 'https://orvune.com';
export const SIGNUP_URL = 'https://orvune.com/signup';
export const ACCOUNT_URL = 'https://orvune.com/account';
// The development server of the page; only a page served from it writes debug lines.
export const DEV_SERVER_PORT = '1430';
