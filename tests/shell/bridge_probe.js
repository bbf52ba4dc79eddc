// Injected into the launcher's page by the window tests. It drives the bridge as the page
// does and reports what it saw through the bridge itself (the fake application's "Report").
// It depends on nothing in the page: the page may install its own window.__qor, which gets
// every answer and event that is not the probe's.
(() => {
  const handler = window.webkit.messageHandlers.qor;
  const mine = new Map();
  let nextId = 1000000000;
  let page = null;

  // Resolves with what the shell delivered: {ok, text, idType}.
  const call = (op, arg) =>
    new Promise((resolve) => {
      const id = nextId++;
      mine.set(id, resolve);
      handler.postMessage(JSON.stringify({ id, op, arg: arg ?? null }));
    });
  const report = (step, data) => call('Report', { step, ...data });

  const shim = Object.freeze({
    resolve(id, ok, text) {
      const done = mine.get(id);
      if (!done) return page?.resolve(id, ok, text);
      mine.delete(id);
      done({ ok, text, idType: typeof id });
    },
    emit(name, text) {
      report('event', { name, text });
      return page?.emit(name, text);
    },
  });
  Object.defineProperty(window, '__qor', {
    get: () => shim,
    set: (value) => {
      page = value;
    },
  });

  const fetched = (path) =>
    fetch(path).then(
      (response) => ({ status: response.status, type: response.headers.get('content-type') }),
      (error) => ({ error: String(error) }),
    );

  window.addEventListener('load', async () => {
    // Each must be dropped without an answer and without reaching the application.
    for (const text of [
      'not json',
      '[1,2]',
      '{"op":"Echo","arg":"no id"}',
      '{"id":"7","op":"Echo","arg":"text id"}',
      '{"id":1.5,"op":"Echo","arg":"fraction id"}',
      '{"id":9007199254740993,"op":"Echo","arg":"id too large"}',
      '{"id":8}',
      '{"id":9,"op":"","arg":"empty operation"}',
    ]) {
      handler.postMessage(text);
    }
    handler.postMessage(42);

    await report('page', {
      href: location.href,
      secure: window.isSecureContext,
      index: await fetched('index.html'),
      missing: await fetched('no/such-file.txt'),
    });

    const answers = [];
    for (const [op, arg] of [
      ['Echo', { a: [1, 'ç', null], b: '</script>' }],
      ['Echo', null],
      ['Reject'],
      ['NotJson'],
      ['Throw'],
      ['NoSuchOperation'],
    ]) {
      answers.push({ op, ...(await call(op, arg)) });
    }
    const met = await Promise.all([call('Meet'), call('Meet')]);
    await report('answers', { answers, met });

    // A block of colour of the probe's own: a screenshot shows whether the page reaches the
    // window.
    const marker = document.createElement('div');
    marker.style.cssText =
      'position:fixed;left:0;top:0;width:120px;height:120px;background:rgb(0,200,0);' +
      'z-index:2147483647';
    document.documentElement.appendChild(marker);
    requestAnimationFrame(() => requestAnimationFrame(() => report('painted', {})));
  });
})();
