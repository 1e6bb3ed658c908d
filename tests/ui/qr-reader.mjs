// Reads the QR code that an <img> of the page shows: the image is drawn as the page has
// it onto a canvas there (imagePixels, run in the page, by Chromium for the page tests
// and by WebKit for the window tests), and its pixels are decoded here with jsQR.
import jsQR from 'jsqr';

// In the page: the image's pixels, RGBA bytes in base64.
export async function imagePixels(img) {
  await img.decode();
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(img, 0, 0);
  const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
  let bytes = '';
  for (let i = 0; i < data.length; i += 0x8000) bytes += String.fromCharCode(...data.subarray(i, i + 0x8000));
  return { width: canvas.width, height: canvas.height, rgba: btoa(bytes) };
}

// The text of the QR code in those pixels, or null.
export function decodeQr({ width, height, rgba }) {
  const code = jsQR(Uint8ClampedArray.from(Buffer.from(rgba, 'base64')), width, height);
  return code ? code.data : null;
}

export async function readQr(page, selector) {
  return decodeQr(await page.locator(selector).evaluate(imagePixels));
}
