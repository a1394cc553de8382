// The in-page data of the stand-in chat apps, built from window.__FX.
(function () {
  var FX = window.__FX || {};
  var APP = window.__APP;

  function defaultChats() {
    var emojiPreview = new Array(80).join('a') + '\uD83D\uDE00 tail'; // the emoji straddles unit 80
    return [
      {jid: '111@c.us', name: 'Ann', t: 1700000500, unread: 2, pic: 'ok',
       msgs: [{type: 'chat', body: 'See you  at 5', t: 1700000500, id: {_serialized: 'a1', fromMe: false}}]},
      {jid: '222@c.us', name: '\u200FAnna\u200E', t: 1700000400, unread: 0, pic: 'missing',
       msgs: [{type: 'chat', body: emojiPreview, t: 1700000400, id: {_serialized: 'b1', fromMe: false}}]},
      {jid: '333@c.us', name: '', contact: {pushname: 'Bob'}, formattedTitle: '+1 555 0100', t: 1700000300, unread: 0, pic: 'huge',
       msgs: [{type: 'ptt', duration: 65.4, t: 1700000300, id: {_serialized: 'c1', fromMe: false}}]},
      {jid: '999@c.us', name: 'Me', t: 1700000200, unread: 0, msgs: []},
      {jid: '123@broadcast', name: 'List', t: 1700000100, unread: 0, msgs: []},
      {jid: '1@newsletter', name: 'News', t: 1700000100, unread: 0, msgs: []},
      {jid: 'status@broadcast', name: 'Status', t: 1700000100, unread: 0, msgs: []},
    ];
  }

  function whatsapp() {
    var chats = FX.chats || defaultChats();
    if (FX.loneName) {
      // One name carries half an emoji, as a badly cut name would.
      chats.forEach(function (c) { if (c.jid === FX.loneName) c.name = (c.name || '') + '\uD83D'; });
    }
    var linked = FX.linked !== false;
    // The app's stored data: only a linked profile has the chat store.
    indexedDB.deleteDatabase('model-storage');
    if (linked) {
      var req = indexedDB.open('model-storage', 1);
      req.onupgradeneeded = function () {
        var db = req.result;
        var cs = db.createObjectStore('chat', {keyPath: 'id'});
        var ks = db.createObjectStore('contact', {keyPath: 'id'});
        chats.forEach(function (c) {
          cs.put({id: c.jid, name: c.name || undefined, t: c.t, unreadCount: c.unread});
          if (c.contact) ks.put(Object.assign({id: c.jid}, c.contact));
        });
      };
      req.onsuccess = function () { req.result.close(); };
      localStorage.setItem('last-wid-md', JSON.stringify((FX.me || '999') + ':12@c.us'));
    } else {
      localStorage.removeItem('last-wid-md');
      var box = document.createElement('div');
      box.setAttribute('data-ref', 'fixture-ref');
      if (FX.qr === 'img') {
        var im = document.createElement('img');
        im.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
        box.appendChild(im);
      } else if (FX.qr !== 'none') {
        var cv = document.createElement('canvas');
        cv.width = 264; cv.height = 264;
        var cx = cv.getContext('2d');
        cx.fillStyle = '#000';
        for (var i = 0; i < 264; i += 24) cx.fillRect(i, (i * 7) % 240, 12, 12);
        box.appendChild(cv);
      }
      document.addEventListener('DOMContentLoaded', function () { document.getElementById('login').appendChild(box); });
    }
    if (FX.listSeq) {
      // The store fills in steps: each read of the chat store sees the next size.
      var seq = FX.listSeq, at = 0;
      var getAll = IDBObjectStore.prototype.getAll;
      var desc = Object.getOwnPropertyDescriptor(IDBRequest.prototype, 'result');
      IDBObjectStore.prototype.getAll = function () {
        var r = getAll.apply(this, arguments);
        if (this.name !== 'chat') return r;
        var n = seq[Math.min(at++, seq.length - 1)];
        Object.defineProperty(r, 'result', {get: function () {
          var v = desc.get.call(r) || [];
          var out = v.slice(0, n);
          while (out.length < n) out.push({id: 'extra' + out.length + '@c.us', name: 'Extra ' + out.length, t: 1});
          return out;
        }});
        return r;
      };
      window.__fxReads = function () { return at; };
    }
    if (FX.padList) {
      // The finished list comes back padded with blanks to a given size.
      var slot;
      Object.defineProperty(window, '__ka_chats', {
        configurable: true,
        get: function () { return slot; },
        set: function (v) { slot = typeof v === 'string' && v.charAt(0) === '{' ? v + ' '.repeat(FX.padList) : v; },
      });
    }
    if (FX.neverFinish) {
      indexedDB.open = function () { return {}; }; // the reader waits for ever
    }
    if (!linked || FX.noModules) return;

    var active = null;
    function msgList(c) {
      var arr = (c.msgs || []).map(function (m) { return Object.assign({}, m); });
      return {getModelsArray: function () { return arr; }, _arr: arr};
    }
    var models = chats.map(function (c) {
      var m = {id: {_serialized: c.jid, user: c.jid.split('@')[0]}, name: c.name, t: c.t, unreadCount: c.unread,
               contact: c.contact || null, msgs: msgList(c), active: false};
      if (c.formattedTitle) m.formattedTitle = c.formattedTitle;
      if (!FX.noDraftAccessor) m.draftMessage = null;
      if (!FX.noChatOpen) {
        m.open = function () {
          var target = FX.openWrong ? models.filter(function (x) { return x !== m; })[0] : m;
          models.forEach(function (x) { x.active = false; });
          target.active = true; active = target;
        };
      }
      return m;
    });
    var coll = {getModelsArray: function () { return models; }};
    if (!FX.noGetActive) coll.getActive = function () { return active; };
    var pics = {};
    chats.forEach(function (c) {
      if (c.pic) pics[c.jid] = {img: '/pic/' + (c.pic === 'ok' ? 'ok' : c.pic) + '.png', tag: 't1'};
    });
    var modules = {
      WAWebChatCollection: FX.noCollection ? {} : {ChatCollection: coll},
      WAWebUserPrefsMeUser: {getMaybeMeUser: function () { return {user: FX.me || '999', _serialized: (FX.me || '999') + '@c.us'}; }},
      WAWebProfilePicThumbCollection: {ProfilePicThumbCollection: {get: function (jid) { return pics[jid] || null; }}},
      WAWebCmd: {Cmd: {}},
      WAWebChatLoadMessages: {loadEarlierMsgs: function (chat) {
        var pages = FX.earlierPages || [];
        var next = pages.shift();
        if (next) { var arr = chat.msgs._arr; Array.prototype.unshift.apply(arr, next); }
        return Promise.resolve();
      }},
    };
    window.require = function (name) {
      if (!(name in modules)) throw new Error('module ' + name + ' not found');
      return modules[name];
    };
    window.__fixtureActive = function () { return active; };

    // Focus calls are counted, so a test can see a send reach its composer focus.
    var focus = HTMLElement.prototype.focus;
    HTMLElement.prototype.focus = function () {
      window.__fxFocus = (window.__fxFocus || 0) + 1;
      return focus.apply(this, arguments);
    };

    // The composer: typing syncs the active chat's draft model; Enter sends.
    document.addEventListener('DOMContentLoaded', function () {
      var ed = document.querySelector('footer div[contenteditable]');
      ed.addEventListener('input', function () {
        if (active && !FX.desync && 'draftMessage' in active) active.draftMessage = {body: ed.textContent};
      });
      ed.addEventListener('keydown', function (e) {
        if (e.key !== 'Enter' || FX.ignoreEnter || !active) return;
        e.preventDefault();
        var body = FX.sendDifferent ? 'something else' : ed.textContent;
        active.msgs._arr.push({type: 'chat', body: body, t: Math.floor(Date.now() / 1000),
                               id: {_serialized: 'out' + active.msgs._arr.length, fromMe: true}});
        window.__fxSent = (window.__fxSent || []).concat([body]);
        var x = new XMLHttpRequest();
        x.open('POST', '/__sent', false);
        x.send(JSON.stringify({jid: active.id._serialized, body: body}));
        // The message is out; the page then hangs before the key is acknowledged.
        if (FX.hangAfterSend) for (;;) {}
        ed.textContent = '';
        if ('draftMessage' in active) active.draftMessage = null;
      });
    });
  }

  function telegram() {
    indexedDB.deleteDatabase('tt-data');
    var tg = FX.telegram || {};
    if (tg.linked === false) return;
    var chats = tg.chats || [
      {id: '-100', title: 'Team', type: 'chatTypeSuperGroup', dates: [1700000100, 1700000900]},
      {id: '42', title: '', type: 'chatTypePrivate', user: {firstName: 'Lee', lastName: 'Park'}, dates: [1700000500]},
    ];
    var state = {chats: {byId: {}, listIds: {active: []}}, users: {byId: {}}, messages: {byChatId: {}}};
    chats.forEach(function (c) {
      state.chats.byId[c.id] = {id: c.id, title: c.title, type: c.type};
      state.chats.listIds.active.push(c.id);
      if (c.user) state.users.byId[c.id] = c.user;
      var by = {};
      (c.dates || []).forEach(function (d, i) { by[i + 1] = {id: i + 1, date: d}; });
      state.messages.byChatId[c.id] = {byId: by};
    });
    var req = indexedDB.open('tt-data', 1);
    req.onupgradeneeded = function () {
      req.result.createObjectStore('store').put(tg.noChats ? {users: {}} : state, 'tt-global-state');
    };
    req.onsuccess = function () { req.result.close(); };
  }

  if (APP === 'telegram') telegram(); else whatsapp();
})();
