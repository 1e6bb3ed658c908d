// The QR code of a second factor's set-up address, drawn inside the page from the vendored
// encoder (window.qrcode) onto a canvas and shown as a 200 × 200 image.
const SIZE = 200;
const QUIET_MODULES = 4;
const ALT = 'Scan this QR with your authenticator app';

// An <img> of the QR code of text. Throws when the encoder is missing or the text does
// not fit a QR code.
export function qrImage(text) {
  const encoder = window.qrcode;
  if (typeof encoder !== 'function') throw new Error('the QR encoder is missing');
  // Byte mode as UTF-8, so a name beyond Latin-1 survives in the address.
  if (encoder.stringToBytesFuncs?.['UTF-8']) encoder.stringToBytes = encoder.stringToBytesFuncs['UTF-8'];
  const qr = encoder(0, 'M');
  qr.addData(String(text), 'Byte');
  qr.make();

  const modules = qr.getModuleCount();
  const scale = Math.max(1, Math.ceil(window.devicePixelRatio || 1));
  const pixels = SIZE * scale;
  // Whole device pixels per module, so every module has sharp edges.
  const cell = Math.max(1, Math.floor(pixels / (modules + 2 * QUIET_MODULES)));
  const offset = Math.floor((pixels - cell * modules) / 2);
  const canvas = document.createElement('canvas');
  canvas.width = pixels;
  canvas.height = pixels;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, pixels, pixels);
  ctx.fillStyle = '#000000';
  for (let row = 0; row < modules; row += 1) {
    for (let col = 0; col < modules; col += 1) {
      if (qr.isDark(row, col)) ctx.fillRect(offset + col * cell, offset + row * cell, cell, cell);
    }
  }
  const img = document.createElement('img');
  img.className = 'qr-image';
  img.width = SIZE;
  img.height = SIZE;
  img.alt = ALT;
  img.draggable = false;
  img.src = canvas.toDataURL('image/png');
  canvas.width = 0;
  canvas.height = 0;
  return img;
}

// A QR area: "Generating QR..." until show() draws the code or fail() says it is not
// there; clear() forgets the image (and with it the address it carries).
export function qrArea(id) {
  const wrap = document.createElement('div');
  wrap.id = id;
  wrap.className = 'qr-wrap';
  const placeholder = (text) => {
    const p = document.createElement('span');
    p.className = 'qr-placeholder';
    p.textContent = text;
    wrap.replaceChildren(p);
  };
  const clear = () => {
    for (const img of wrap.querySelectorAll('img')) img.removeAttribute('src');
    wrap.replaceChildren();
  };
  placeholder('Generating QR...');
  return {
    element: wrap,
    show(text) {
      const img = qrImage(text);
      clear();
      wrap.append(img);
    },
    fail(text) {
      clear();
      placeholder(text);
    },
    reset() {
      clear();
      placeholder('Generating QR...');
    },
    clear,
  };
}
