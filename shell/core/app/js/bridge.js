// The page's script bridge: `shellBridge.invoke(cmd, payload, options)`.
// Injected at document start into the top frame of the shell's own pages, before
// any page script. Each call is one POST to the bridge scheme (one per part of
// a large payload, below) and one promise, settled once: with the JSON answer or an ArrayBuffer, or rejected with the
// refusal's plain text (never an Error object). The payload (JSON text or raw
// bytes) travels in base64 in the header Okno-Payload; the request has no body,
// which the shell never reads. A payload larger than PART goes in parts, one
// request each, sent one after the other and each encoded only when it is
// sent: the first declares the whole size (Okno-Payload-Size) and is answered
// with the upload's number, which the others name (Okno-Payload-Upload); the
// answer to the last is the call's. So neither the page nor the shell is held
// up for long by one large call, and no request carries it whole.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'shellBridge')) return;

  const INVOKE_KEY = "__OKNO_INVOKE_KEY__";
  const ENDPOINT = 'ipc://localhost/';
  const PART = 384 * 1024;  // bytes of payload a request carries (512 KiB of base64)
  // Taken before any page script runs, so later changes to globals do not
  // affect the bridge.
  const fetchFn = window.fetch.bind(window);
  const HeadersCtor = window.Headers;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const BlobCtor = window.Blob;
  const FormDataCtor = window.FormData;
  const StreamCtor = window.ReadableStream;
  const URLSearchParamsCtor = window.URLSearchParams;
  const isView = ArrayBuffer.isView;
  const apply = Reflect.apply;
  const TextEncoderCtor = window.TextEncoder;
  const toBase64 = Uint8Array.prototype.toBase64;
  const subarray = Uint8Array.prototype.subarray;
  const fromCharCode = String.fromCharCode;
  const btoaFn = window.btoa.bind(window);

  function base64(bytes) {
    if (typeof toBase64 === 'function') return apply(toBase64, bytes, []);
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return btoaFn(binary);
  }

  // JSON.stringify with two additions: a Map becomes an object of its
  // entries; a Uint8Array or ArrayBuffer becomes an array of its bytes.
  function replacer(_key, value) {
    if (value instanceof Map) return Object.fromEntries(value);
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (value instanceof Uint8Array) return Array.from(value);
    return value;
  }

  function textOf(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  // The payload as { type, bytes }: its content type and its bytes.
  async function encode(payload) {
    if (BlobCtor && payload instanceof BlobCtor) {
      return { type: 'application/octet-stream', bytes: new Uint8Array(await payload.arrayBuffer()) };
    }
    if ((FormDataCtor && payload instanceof FormDataCtor) ||
        (StreamCtor && payload instanceof StreamCtor) ||
        (URLSearchParamsCtor && payload instanceof URLSearchParamsCtor)) {
      throw 'unsupported invoke payload: send an argument object or raw bytes';
    }
    if (payload instanceof ArrayBuffer) {
      return { type: 'application/octet-stream', bytes: new Uint8Array(payload) };
    }
    if (isView(payload)) {
      return {
        type: 'application/octet-stream',
        bytes: new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength),
      };
    }
    const text = stringify(payload, replacer);
    return { type: 'application/json', bytes: new TextEncoderCtor().encode(text === undefined ? 'null' : text) };
  }

  // One request of a call: the call's headers, then the bridge's own with
  // the bytes of this part and, for a payload in parts, extraName: extraValue.
  function post(cmd, type, bytes, options, extraName, extraValue) {
    const headers = new HeadersCtor(options && options.headers ? options.headers : undefined);
    headers.set('Content-Type', type);
    headers.set('Okno-Invoke-Key', INVOKE_KEY);
    headers.set('Okno-Payload', base64(bytes));
    if (extraName) headers.set(extraName, extraValue);
    return fetchFn(ENDPOINT + encodeURIComponent(String(cmd)), { method: 'POST', headers });
  }

  async function send(cmd, request, options) {
    const bytes = request.bytes;
    if (bytes.length <= PART) return post(cmd, request.type, bytes, options);
    let upload = null;
    for (let at = 0; ; at += PART) {
      const part = apply(subarray, bytes, [at, at + PART]);
      const response = upload === null
        ? await post(cmd, request.type, part, options, 'Okno-Payload-Size', String(bytes.length))
        : await post(cmd, request.type, part, options, 'Okno-Payload-Upload', upload);
      // The last part's answer, or a refused part's, is the call's.
      if (at + PART >= bytes.length || !response.ok) return response;
      upload = String(parse(await response.text()));
    }
  }

  async function call(cmd, payload, options) {
    const response = await send(cmd, await encode(payload), options);
    const type = response.headers.get('Content-Type') || '';
    if (response.ok) {
      if (type.startsWith('application/octet-stream')) return await response.arrayBuffer();
      const text = await response.text();
      return text === '' ? null : parse(text);
    }
    const text = await response.text();
    let refusal;
    try {
      refusal = parse(text);
    } catch (_) {
      refusal = text;
    }
    throw typeof refusal === 'string' ? refusal : stringify(refusal);
  }

  function invoke(cmd, payload = {}, options = undefined) {
    return new Promise((resolve, reject) => {
      call(cmd, payload, options).then(resolve, (reason) => reject(textOf(reason)));
    });
  }

  Object.defineProperty(window, 'shellBridge', {
    value: Object.freeze({ invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
