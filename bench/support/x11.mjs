// A few requests of the X11 protocol spoken on the display's socket, for benches that must see
// what the screen shows (no round trip through a screenshot tool, which costs tens of ms):
//
//   const x = await connectX(displayNumber);
//   const win = await x.findWindow('murmel');                  // a viewable top-level window, or null
//   const pixels = await x.getImage(win, 0, 0, 320, 240);      // BGRX bytes, null while unmapped
//   await x.closeWindow(windowId);                              // WM_DELETE_WINDOW, as a WM sends it
//   x.close();
import net from 'node:net';

export async function connectX(displayNumber) {
  const sock = net.createConnection(`/tmp/.X11-unix/X${displayNumber}`);
  await new Promise((resolve, reject) => sock.once('connect', resolve).once('error', reject));
  let buf = Buffer.alloc(0);
  let wake = null;
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    wake?.();
  });
  const need = (n) =>
    new Promise((resolve) => {
      const check = () => {
        if (buf.length < n) {
          wake = check;
          return;
        }
        wake = null;
        const out = buf.subarray(0, n);
        buf = buf.subarray(n);
        resolve(out);
      };
      check();
    });
  const setup = Buffer.alloc(12);
  setup.write('l', 0); // little-endian
  setup.writeUInt16LE(11, 2); // protocol 11.0
  sock.write(setup);
  const head = await need(8);
  if (head[0] !== 1) throw new Error('X11 connection refused');
  const info = await need(head.readUInt16LE(6) * 4);
  // The first screen's root window: after the fixed part, the vendor name and the formats.
  const vendorLength = info.readUInt16LE(16);
  const root = info.readUInt32LE(32 + Math.ceil(vendorLength / 4) * 4 + 8 * info[21]);

  // One reply (32 bytes and its extra length) or error (32 bytes); requests are answered in order.
  const reply = async () => {
    const h = await need(32);
    if (h[0] === 0) return { error: h[1] };
    const extra = h.readUInt32LE(4) * 4;
    return { head: h, body: extra ? await need(extra) : Buffer.alloc(0) };
  };
  const atom = async (name) => {
    const pad = (4 - (name.length % 4)) % 4;
    const req = Buffer.alloc(8 + name.length + pad);
    req[0] = 16; // InternAtom
    req.writeUInt16LE(req.length / 4, 2);
    req.writeUInt16LE(name.length, 4);
    req.write(name, 8);
    sock.write(req);
    return (await reply()).head.readUInt32LE(8);
  };

  const request = (opcode, data, byte1 = 0) => {
    const req = Buffer.alloc(4 + data.length);
    req[0] = opcode;
    req[1] = byte1;
    req.writeUInt16LE(req.length / 4, 2);
    data.copy(req, 4);
    sock.write(req);
    return reply();
  };
  const u32s = (...xs) => {
    const b = Buffer.alloc(4 * xs.length);
    xs.forEach((x, i) => b.writeUInt32LE(x, 4 * i));
    return b;
  };

  return {
    // A viewable top-level window (a child of the root window: no window manager runs) whose
    // WM_NAME is name, or null. A toolkit makes the X window of its toplevel when it first
    // shows it, so the id is asked for after a show.
    async findWindow(name) {
      const tree = await request(15, u32s(root)); // QueryTree
      if (tree.error) return null;
      const children = tree.head.readUInt16LE(16);
      for (let i = children - 1; i >= 0; i--) {
        const win = tree.body.readUInt32LE(4 * i);
        const attrs = await request(3, u32s(win)); // GetWindowAttributes
        if (attrs.error || attrs.head[26] !== 2) continue; // IsViewable
        const prop = await request(20, u32s(win, 39, 0, 0, 64)); // GetProperty WM_NAME, any type
        if (prop.error) continue;
        const length = prop.head.readUInt32LE(16);
        if (prop.body.subarray(0, length).toString('utf8') === name) return win;
      }
      return null;
    },
    // The pixels of a rectangle of the window as the screen shows them (ZPixmap, 32 bits a
    // pixel: blue, green, red, unused), or null while the window is not viewable.
    async getImage(window, x, y, width, height) {
      const req = Buffer.alloc(20);
      req[0] = 73; // GetImage
      req[1] = 2; // ZPixmap
      req.writeUInt16LE(5, 2);
      req.writeUInt32LE(window, 4);
      req.writeInt16LE(x, 8);
      req.writeInt16LE(y, 10);
      req.writeUInt16LE(width, 12);
      req.writeUInt16LE(height, 14);
      req.writeUInt32LE(0xffffffff, 16);
      sock.write(req);
      const r = await reply();
      return r.error ? null : r.body;
    },
    // Asks the window's owner to close it, as a window manager does for its close button.
    async closeWindow(window) {
      const protocols = await atom('WM_PROTOCOLS');
      const del = await atom('WM_DELETE_WINDOW');
      const req = Buffer.alloc(44);
      req[0] = 25; // SendEvent
      req.writeUInt16LE(11, 2);
      req.writeUInt32LE(window, 4);
      req.writeUInt32LE(0, 8); // no event mask: to the window's owner
      req[12] = 33; // ClientMessage
      req[13] = 32; // format
      req.writeUInt32LE(window, 16);
      req.writeUInt32LE(protocols, 20);
      req.writeUInt32LE(del, 24);
      sock.write(req);
      await atom('WM_PROTOCOLS'); // a round trip: the event has been sent
    },
    close() {
      sock.destroy();
    },
  };
}

// How many pixels of a getImage answer differ from the colour [r, g, b] by more than tol in
// some channel; -1 for no image.
export function pixelsUnlike(image, [r, g, b], tol = 24) {
  if (!image) return -1;
  let n = 0;
  for (let i = 0; i + 3 < image.length; i += 4) {
    if (Math.abs(image[i + 2] - r) > tol || Math.abs(image[i + 1] - g) > tol || Math.abs(image[i] - b) > tol) n++;
  }
  return n;
}
