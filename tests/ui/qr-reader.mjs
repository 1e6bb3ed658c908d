// Reads the QR code that an <img> of the page shows: the image is drawn as the page has
// it onto a canvas there, and its pixels are decoded here with jsQR.
import jsQR from 'jsqr';

export async function readQr(page, selector) {
  const image = await page.locator(selector).evaluate(async (img) => {
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
    return { width: canvas.width, height: canvas.height, data: Array.from(data) };
  });
  const code = jsQR(Uint8ClampedArray.from(image.data), image.width, image.height);
  return code ? code.data : null;
}
