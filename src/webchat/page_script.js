//#snippet 0 COMPOSER_HAS_TEXT_JS
(function(){var sels=__SELS__;var t=String(__WANT__).replace(/\s+/g,' ').trim();if(!t)return false;
for(var i=0;i<sels.length;i++){var el=document.querySelector(sels[i]);if(!el)continue;
if((el.textContent||'').replace(/\s+/g,' ').trim().indexOf(t)>=0)return true;}return false;})()
//#snippet 1 COMPOSER_TEXT_JS
(function(){var sels=__SELS__;for(var i=0;i<sels.length;i++){var el=document.querySelector(sels[i]);
if(el)return JSON.stringify({v:'ok',text:(el.textContent||'').replace(/[\s\u0085]+/g,' ').trim()});}
return JSON.stringify({v:'nocomposer'});})()
//#snippet 2 DRAFT_MODEL_JS
(function(){function out(o){return JSON.stringify(o);}
function lone(s){return s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,'');}
try{var m=window.require('WAWebChatCollection');var coll=m&&(m.ChatCollection||(m.default&&m.default.ChatCollection));
if(!coll)return out({v:'nostore'});var a=null;
try{if(typeof coll.getActive==='function')a=coll.getActive()||null;}catch(e){a=null;}
if(!a){try{var ms=coll.getModelsArray();for(var i=0;i<ms.length;i++){if(ms[i]&&ms[i].active){a=ms[i];break;}}}catch(e){a=null;}}
if(!a)return out({v:'noactive'});
var at=a.attributes&&typeof a.attributes==='object'?a.attributes:null;
var has=('draftMessage' in a)||(at!==null&&('draftMessage' in at));var d;
try{var dm=a.draftMessage;if(dm===undefined&&at)dm=at.draftMessage;
if(dm!==undefined&&dm!==null){d=typeof dm.body==='string'?dm.body:(typeof dm.text==='string'?dm.text:'');}}
catch(e){return out({v:'err'});}
if(d===undefined)return out({v:has?'nodraft':'noaccessor'});
return out({v:'draft',body:lone(d.replace(/\s+/g,' ').trim().slice(0,4000))});}catch(e){return out({v:'err'});}})()
//#snippet 3 COMPOSER_FOCUS_JS
(function(){var sels=__SELS__;for(var i=0;i<sels.length;i++){var el=document.querySelector(sels[i]);if(!el)continue;
if(typeof el.focus==='function')el.focus();var ae=document.activeElement;
if(ae&&(ae===el||el.contains(ae)))return sels[i];}return '';})()
//#snippet 4 LOGIN_QR_JS
(function(){try{var box=document.querySelector('div[data-ref]');
function big(c){return !!c&&c.width>80&&c.height>80;}
var c=box?box.querySelector('canvas'):null;
if(!c){var all=document.querySelectorAll('canvas');for(var i=0;i<all.length;i++){if(big(all[i])){c=all[i];break;}}}
if(big(c)){try{var u=c.toDataURL('image/png');return (typeof u==='string'&&u.indexOf('data:image')===0)?u:'';}catch(e){return '';}}
if(box){var im=box.querySelector('img');var s=im?im.getAttribute('src'):null;
if(typeof s==='string'&&s.indexOf('data:image')===0)return s;}return '';}catch(e){return '';}})()
//#snippet 5 CHATS_RESULT_JS
(window.__ka_chats || '')
//#snippet 6 ACTIVE_CHAT_JS
(function(){function out(o){return JSON.stringify(o);}
function key(s){return String(s).replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,'')
.replace(/[\u202A-\u202E\u200E\u200F]/g,'').replace(/[\u221A\u2713\u2714]+/g,'').replace(/[\s\u0085]+/g,' ').trim();}
CHAT_NAME_RULE
try{var m=window.require('WAWebChatCollection');var coll=m&&(m.ChatCollection||(m.default&&m.default.ChatCollection));
if(!coll)return out({v:'nostore'});var a=null;
try{if(typeof coll.getActive==='function')a=coll.getActive()||null;}catch(e){a=null;}
if(!a){try{var ms=coll.getModelsArray();for(var i=0;i<ms.length;i++){if(ms[i]&&ms[i].active){a=ms[i];break;}}}catch(e){a=null;}}
if(!a)return out({v:'noactive'});return out({v:'active',opened:key(__ka_model_name(a)),id:__ka_id(__ka_fld(a,'id'))});}
catch(e){return out({v:'err:'+((e&&e.message)||String(e))});}})()
//#snippet 7 LOAD_EARLIER_JS
(function(){try{STORE_CHAT_FINDER
if(!chat)return -1;var n=0;try{n=__msgs(chat).length;}catch(e){n=0;}
try{var f=null;try{var lm=window.require('WAWebChatLoadMessages');f=lm&&(lm.loadEarlierMsgs||(lm.default&&lm.default.loadEarlierMsgs));}catch(e){f=null;}
var p=typeof f==='function'?f(chat):(typeof chat.loadEarlierMsgs==='function'?chat.loadEarlierMsgs():null);
if(p&&typeof p.catch==='function')p.catch(function(){});}catch(e){}
return n;}catch(e){return -1;}})()
//#snippet 8 STORE_CHAT_FINDER
var __mod=window.require('WAWebChatCollection');var coll=__mod.ChatCollection||(__mod.default&&__mod.default.ChatCollection);
if(!coll)throw new Error('chat collection missing');var want=String(window.__ka_want||'');var __wantId=String(window.__ka_want_id||'');
CHAT_NAME_RULE
var __fld=__ka_fld;function __name(c){return __ka_model_name(c);}
function __strip(s){return String(s).replace(/[\u202A-\u202E\u200E\u200F]/g,'');}
function __msgs(c){var m=__fld(c,'msgs');if(m&&typeof m.getModelsArray==='function')return m.getModelsArray()||[];return Array.isArray(m)?m:[];}
var __all=coll.getModelsArray();var chat=null;
if(__wantId){for(var __k=0;__k<__all.length;__k++){if(__ka_id(__fld(__all[__k],'id'))===__wantId){chat=__all[__k];break;}}}else{
for(var __i=0;__i<__all.length;__i++){if(__strip(__name(__all[__i]))===want){chat=__all[__i];break;}}
if(!chat&&want){for(var __j=0;__j<__all.length;__j++){if(__strip(__name(__all[__j])).indexOf(want)>=0){chat=__all[__j];break;}}}}
//#snippet 9 LAST_OUTGOING_JS
(function(){function out(o){return JSON.stringify(o);}
function fld(o,k){var v=o[k];if((v===undefined||v===null||v==='')&&o.attributes)v=o.attributes[k];return v;}
try{var m=window.require('WAWebChatCollection');var coll=m&&(m.ChatCollection||(m.default&&m.default.ChatCollection));
if(!coll)return out({v:'nostore'});var a=null;
try{if(typeof coll.getActive==='function')a=coll.getActive()||null;}catch(e){a=null;}
if(!a){try{var as=coll.getModelsArray();for(var i=0;i<as.length;i++){if(as[i]&&as[i].active){a=as[i];break;}}}catch(e){a=null;}}
if(!a)return out({v:'noactive'});var ms=null;
try{var mm=fld(a,'msgs');ms=mm&&typeof mm.getModelsArray==='function'?mm.getModelsArray():(Array.isArray(mm)?mm:null);}catch(e){ms=null;}
if(!ms||!ms.length)return out({v:'nomsgs'});
for(var j=ms.length-1;j>=0;j--){var id=fld(ms[j],'id');if(id&&id.fromMe===true){var b=fld(ms[j],'body');if(typeof b!=='string')b=fld(ms[j],'text');
return out({v:'out',body:(typeof b==='string'?b:'').replace(/[\s\u0085]+/g,' ').trim()});}}
return out({v:'noout'});}catch(e){return out({v:'err:'+((e&&e.message)||String(e))});}})()
//#snippet 10 OPEN_CHAT_JS
(function(){try{STORE_CHAT_FINDER
if(!chat)return 'nochat';var cmd=null;try{var w=window.require('WAWebCmd');cmd=w&&(w.Cmd||(w.default&&w.default.Cmd));}catch(e){cmd=null;}
function q(p){if(p&&typeof p.catch==='function')p.catch(function(){});}
if(typeof chat.open==='function'){try{q(chat.open());return 'ok-chatopen';}catch(e){}}
if(cmd&&typeof cmd.openChatBottom==='function'){try{q(cmd.openChatBottom(chat));return 'ok-bottom';}catch(e){}}
if(cmd&&typeof cmd.openChat==='function'){try{q(cmd.openChat(chat));return 'ok-open';}catch(e){}}
if(cmd&&typeof cmd.openChatAt==='function'){try{q(cmd.openChatAt({chat:chat}));return 'ok-at';}catch(e){}}
return 'nomethod';}catch(e){return 'err:'+((e&&e.message)||String(e));}})()
//#snippet 11 OPEN_CHAT_BY_KEY_JS
(function(){function out(v){return JSON.stringify({v:v});}
function key(s){return String(s).replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,'')
.replace(/[\u202A-\u202E\u200E\u200F]/g,'').replace(/[\u221A\u2713\u2714]+/g,'').replace(/[\s\u0085]+/g,' ').trim();}
CHAT_NAME_RULE
try{var m=window.require('WAWebChatCollection');var coll=m&&(m.ChatCollection||(m.default&&m.default.ChatCollection));
if(!coll||typeof coll.getModelsArray!=='function')return out('nostore');var want=String(window.__ka_want||'');
var wantId=String(window.__ka_want_id||'');
if(!want)return out('nochat');var all=coll.getModelsArray();var chat=null;
if(wantId){for(var i=0;i<all.length;i++){if(__ka_id(__ka_fld(all[i],'id'))===wantId){chat=all[i];break;}}
if(!chat)return out('nochat');if(key(__ka_model_name(chat))!==want)return out('othername');}
else{for(var j=0;j<all.length;j++){if(key(__ka_model_name(all[j]))===want){if(chat)return out('ambiguous');chat=all[j];}}}
if(!chat)return out('nochat');var cmd=null;try{var w=window.require('WAWebCmd');cmd=w&&(w.Cmd||(w.default&&w.default.Cmd));}catch(e){cmd=null;}
function q(p){if(p&&typeof p.catch==='function')p.catch(function(){});}
if(typeof chat.open==='function'){try{q(chat.open());return out('ok-chatopen');}catch(e){}}
if(cmd&&typeof cmd.openChatBottom==='function'){try{q(cmd.openChatBottom(chat));return out('ok-bottom');}catch(e){}}
if(cmd&&typeof cmd.openChat==='function'){try{q(cmd.openChat(chat));return out('ok-open');}catch(e){}}
if(cmd&&typeof cmd.openChatAt==='function'){try{q(cmd.openChatAt({chat:chat}));return out('ok-at');}catch(e){}}
return out('nomethod');}catch(e){return out('err:'+((e&&e.message)||String(e)));}})()
//#snippet 12 STORE_READ_JS
(function(){try{STORE_CHAT_FINDER
if(!chat)return JSON.stringify({state:'nochat',msgs:[]});
function lone(s){return s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,'');}
function col(s){return String(s).replace(/\s+/g,' ').trim();}
function dur(s){s=Math.round(Number(s)||0);var r=s%60;return Math.floor(s/60)+':'+(r<10?'0':'')+r;}
function str(v){return typeof v==='string'?v:'';}
function render(m){var type=str(__fld(m,'type'))||'chat';var cap=str(__fld(m,'caption')).trim();var body=__fld(m,'body');
if(type==='chat'||type==='text')return str(body);var d=__fld(m,'duration');var p;
switch(type){case 'ptt':p='[voice '+dur(d)+']';break;case 'audio':p=d?'[audio '+dur(d)+']':'[audio]';break;
case 'image':p='[image]';break;case 'video':p='[video]';break;case 'gif':p='[gif]';break;
case 'document':var fn=str(__fld(m,'filename'))||str(__fld(m,'title'));p=fn?'[document: '+fn+']':'[document]';break;
case 'sticker':p='[sticker]';break;case 'location':case 'live_location':p='[location]';break;
case 'vcard':case 'multi_vcard':p='[contact card]';break;
case 'poll_creation':var pn=str(__fld(m,'pollName'));p=pn?'[poll: '+pn+']':'[poll]';break;
case 'revoked':p='[deleted]';break;case 'gp2':p='[group notice]';break;case 'call_log':p='[call]';break;
default:p='['+type+']';}return cap?p+' '+cap:p;}
var rows=[];var ms=__msgs(chat);
for(var i=0;i<ms.length;i++){var m=ms[i];var type=str(__fld(m,'type'))||'chat';var text=render(m);
var qm=__fld(m,'quotedMsg');if(qm||__fld(m,'quotedStanzaID')){var q=qm?(str(__fld(qm,'body'))||str(__fld(qm,'caption'))):'';
text='\u21AA '+(q?'"'+lone(col(q).slice(0,40))+'" ':'')+text;}
if(__fld(m,'isForwarded'))text='[forwarded] '+text;if(__fld(m,'latestEditMsgKey')||__fld(m,'isEdited'))text=text+' (edited)';
if(__fld(m,'star'))text=text+' \u2605';
var s=__fld(m,'senderObj')||__fld(m,'sender');var sender='';
if(s&&typeof s==='object'){sender=str(__fld(s,'name'))||str(__fld(s,'pushname'))||str(__fld(s,'formattedName'));}
if(!sender){var au=__fld(m,'author');sender=au&&typeof au.user==='string'?au.user:'';}
var id=__fld(m,'id')||{};var sid=str(id._serialized)||str(id.id);var b=__fld(m,'body');
var thumb=((type==='image'||type==='sticker'||type==='video')&&typeof b==='string'&&b.length<=12000&&
(b.indexOf('/9j/')===0||b.indexOf('iVBOR')===0||b.indexOf('UklGR')===0))?b:'';
var t=Number(__fld(m,'t'));var has=isFinite(t)&&t>0;
var rec={id:sid,ts:has?Math.round(t*1000):0,dir:id.fromMe===true?'me':'them',sender:sender,
time:has?new Date(t*1000).toTimeString().slice(0,5):'',text:col(text),thumb:thumb};
if(rec.text)rows.push(rec);}
return JSON.stringify({state:'ok',contact:__strip(__name(chat)),msgs:rows});}
catch(e){return JSON.stringify({state:'err',err:String((e&&e.message)||e),msgs:[]});}})()
//#snippet 13 TELEGRAM_CHATS_JS
(function(){if(window.__ka_chats_running===true)return 'running';window.__ka_chats_running=true;window.__ka_chats='pending';
(async function(){var res;try{var st=await new Promise(function(ok,no){var r=indexedDB.open('tt-data');
r.onerror=function(){no(r.error||new Error('open failed'));};
r.onsuccess=function(){var db=r.result;try{if(!db.objectStoreNames.contains('store')){db.close();ok(null);return;}
var g=db.transaction('store','readonly').objectStore('store').get('tt-global-state');
g.onsuccess=function(){db.close();ok(g.result);};g.onerror=function(){db.close();no(g.error||new Error('read failed'));};}
catch(e){db.close();no(e);}};});
if(typeof st==='string'){try{st=JSON.parse(st);}catch(e){st=null;}}
var chats=st&&st.chats;if(!chats||!chats.byId||typeof chats.byId!=='object'){res={state:'no-state'};}else{
var users=(st.users&&st.users.byId)||{};var msgs=(st.messages&&st.messages.byChatId)||{};
var order=(chats.listIds&&Array.isArray(chats.listIds.active))?chats.listIds.active:Object.keys(chats.byId);var rows=[];
for(var i=0;i<order.length;i++){var id=order[i];var c=chats.byId[id];if(!c)continue;var name=typeof c.title==='string'?c.title:'';
var u=users[id];if((!name||c.type==='chatTypePrivate')&&u){var full=[u.firstName,u.lastName].filter(function(x){return typeof x==='string'&&x;}).join(' ');
if(full)name=full;else if(u.usernames&&u.usernames[0]&&u.usernames[0].username)name=String(u.usernames[0].username);}
if(!name)name=String(id);name=name.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,'');var t=0;var mc=msgs[id];var by=mc&&(mc.byId||mc);
if(by&&typeof by==='object'){for(var k in by){var d=by[k]&&Number(by[k].date);if(isFinite(d)&&d>t)t=Math.floor(d);}}
rows.push({jid:String(id),name:name,t:t,unread:0});}
rows.sort(function(a,b){return b.t-a.t;});res={state:'ok',chats:rows};}}catch(e){res={state:'err'};}
window.__ka_chats=JSON.stringify(res);window.__ka_chats_running=false;})();return 'kicked';})()
//#snippet 14 START_PAGE_INSTAGRAM
https://www.instagram.com/direct/inbox/
//#snippet 15 START_PAGE_MESSENGER
https://www.messenger.com
//#snippet 16 START_PAGE_TELEGRAM
https://web.telegram.org/a/
//#snippet 17 START_PAGE_WHATSAPP
https://web.whatsapp.com/
//#snippet 18 WHATSAPP_CHATS_JS
(function(){if(window.__ka_chats_running===true)return 'running';window.__ka_chats_running=true;window.__ka_chats='pending';
function lone(s){return s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,'');}
function str(v){return typeof v==='string'?v:'';}
CHAT_NAME_RULE
var fld=__ka_fld,idText=__ka_id;
function dur(s){s=Math.round(Number(s)||0);var r=s%60;return Math.floor(s/60)+':'+(r<10?'0':'')+r;}
function brief(m){var type=str(fld(m,'type'))||'chat';var cap=str(fld(m,'caption')).trim();
if(type==='chat'||type==='text')return str(fld(m,'body'));var p;
switch(type){case 'ptt':p='[voice '+dur(fld(m,'duration'))+']';break;case 'audio':p='[audio]';break;case 'image':p='[image]';break;
case 'video':p='[video]';break;case 'gif':p='[gif]';break;case 'document':p='[document]';break;case 'sticker':p='[sticker]';break;
case 'location':case 'live_location':p='[location]';break;case 'vcard':case 'multi_vcard':p='[contact card]';break;
case 'poll_creation':p='[poll]';break;case 'revoked':p='[deleted]';break;case 'gp2':p='[group notice]';break;
case 'call_log':p='[call]';break;default:p='['+type+']';}return cap?p+' '+cap:p;}
function all(db,store){return new Promise(function(ok,no){try{var r=db.transaction(store,'readonly').objectStore(store).getAll();
r.onsuccess=function(){ok(r.result||[]);};r.onerror=function(){no(r.error||new Error('read '+store));};}catch(e){no(e);}});}
function shrink(blob){return createImageBitmap(blob).then(function(bm){var s=Math.max(1,Math.min(bm.width,bm.height));
var cv=document.createElement('canvas');cv.width=96;cv.height=96;var cx=cv.getContext('2d');
cx.drawImage(bm,Math.floor((bm.width-s)/2),Math.floor((bm.height-s)/2),s,s,0,0,96,96);var qs=[0.82,0.66,0.5];
for(var i=0;i<qs.length;i++){var u=cv.toDataURL('image/jpeg',qs[i]);var b=u.slice(u.indexOf(',')+1);if(b.length<=12000)return b;}return '';});}
(async function(){var res;try{
var db=await new Promise(function(ok,no){var r=indexedDB.open('model-storage');r.onsuccess=function(){ok(r.result);};
r.onerror=function(){no(r.error||new Error('open failed'));};});
if(!db.objectStoreNames.contains('chat')){db.close();res={state:'no-store'};throw null;}
var chats=await all(db,'chat');var contacts=[];try{contacts=await all(db,'contact');}catch(e){contacts=[];}db.close();
var byId={};for(var i=0;i<contacts.length;i++){var k=idText(contacts[i]&&contacts[i].id);if(k)byId[k]=contacts[i];}
var pv={},mn={};try{var mod=window.require('WAWebChatCollection');var coll=mod.ChatCollection||(mod.default&&mod.default.ChatCollection);
var models=coll.getModelsArray();for(var j=0;j<models.length;j++){var cm=models[j];try{mn[idText(fld(cm,'id'))]=__ka_model_name(cm);}catch(e){}var mm=fld(cm,'msgs');
var list=mm&&typeof mm.getModelsArray==='function'?mm.getModelsArray():(Array.isArray(mm)?mm:[]);if(!list.length)continue;
pv[idText(fld(cm,'id'))]=lone(brief(list[list.length-1]).replace(/\s+/g,' ').trim().slice(0,80));}}catch(e){pv={};}
var me='';try{var mu=window.require('WAWebUserPrefsMeUser');var g=mu&&(mu.getMaybeMeUser||(mu.default&&mu.default.getMaybeMeUser));
var u=typeof g==='function'?g():null;if(u){me=str(u.user)||str(u._serialized).split('@')[0];}}catch(e){me='';}
if(!me){try{var raw=localStorage.getItem('last-wid-md')||localStorage.getItem('last-wid');if(raw){var w=JSON.parse(raw);me=String(w).split('@')[0];}}catch(e){}}
me=me.split(':')[0];var rows=[];
for(var n=0;n<chats.length;n++){var c=chats[n]||{};var jid=idText(c.id);if(!jid||jid.indexOf('@broadcast')>=0||jid.indexOf('@newsletter')>=0||jid.indexOf('status@')>=0)continue;
var name=mn[jid]||__ka_name(c,byId[jid]||null);
var t=Number(c.t);var un=Number(c.unreadCount);
rows.push({jid:jid,name:name,t:isFinite(t)?Math.trunc(t):0,unread:isFinite(un)&&un>0?Math.trunc(un):0,preview:pv[jid]||'',
is_self:!!me&&/@c\.us$/.test(jid)&&jid.split('@')[0].split(':')[0]===me,avatar:''});}
rows.sort(function(a,b){return b.t-a.t;});
try{if(window.__ka_list_pictures===false)throw 0;var done=window.__ka_av_done||(window.__ka_av_done={});var pm=window.require('WAWebProfilePicThumbCollection');
var pc=pm&&(pm.ProfilePicThumbCollection||(pm.default&&pm.default.ProfilePicThumbCollection));var got=0,tried=0;
for(var a=0;a<rows.length&&got<8&&tried<16;a++){var pic=null;try{pic=pc.get(rows[a].jid);}catch(e){pic=null;}if(!pic)continue;
var url=str(fld(pic,'img'))||str(fld(pic,'eurl'));if(!url)continue;var tg=fld(pic,'tag');var key=rows[a].jid+'|'+(tg==null?'':String(tg));
if(done[key])continue;tried++;var blob;try{var rsp=await fetch(url);if(!rsp.ok)throw new Error('http');blob=await rsp.blob();}catch(e){continue;}
if(!blob||!blob.size||blob.size>=200000){done[key]=true;continue;}var b64='';try{b64=await shrink(blob);}catch(e){b64='';}
done[key]=true;if(b64){rows[a].avatar=b64;got++;}}}catch(e){}
res={state:'ok',chats:rows.map(function(r){return {jid:r.jid,name:r.name,t:r.t,unread:r.unread,preview:r.preview,is_self:r.is_self,avatar:r.avatar};})};
}catch(e){if(!res)res={state:'err'};}
window.__ka_chats=JSON.stringify(res);window.__ka_chats_running=false;})();return 'kicked';})()
//#snippet 19 CHAT_NAME_RULE
function __ka_fld(o,k){var v=o[k];if((v===undefined||v===null||v==='')&&o.attributes)v=o.attributes[k];return v;}
function __ka_id(v){return typeof v==='string'?v:(v&&typeof v._serialized==='string'?v._serialized:'');}
function __ka_name(c,ct){function t(v){return typeof v==='string'?v:'';}var n=t(__ka_fld(c,'name'));
if(!n&&ct){var ks=['name','pushname','formattedName','verifiedName'];for(var i=0;i<ks.length&&!n;i++)n=t(__ka_fld(ct,ks[i]));}
if(!n)n=t(__ka_fld(c,'formattedTitle'));if(!n)n=__ka_id(__ka_fld(c,'id')).split('@')[0];
return n.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,'');}
function __ka_model_name(c){return __ka_name(c,__ka_fld(c,'contact')||null);}
