// The page trace of start_hunt.mjs, run in the page by the test build (QEL_TEST_SCRIPT). It
// only listens and logs, in batches through the page command "log", each line after the ms
// since the script ran: the proxied requests ("xhr>" asked, "xhr<" answered, with status, size
// and time), each source buffer added and every append with the buffered ranges once it ended,
// the video element's events, and its state every second (time, readyState, networkState,
// paused, seeking, buffered and seekable ranges, decoded frames), and every seek the page's
// script makes by setting the element's time, with the source buffers' updating state and the
// place in the script that set it, sent at once with what was queued before it (a seek that
// never returns leaves it as the log's last line). A web view where one media
// source class extends the other logs each source-buffer line twice.
(()=>{if(window.__qelTrace)return;window.__qelTrace=true;
const T0=Date.now();const q=[];let busy=false;
const send=(s)=>{const a=document.createElement('a');a.href='qel://log?msg='+encodeURIComponent('trace '+s);a.style.display='none';document.body.appendChild(a);a.click();a.remove()};
const flush=()=>{if(!q.length){busy=false;return}busy=true;send(q.splice(0,20).join(' | '));setTimeout(flush,30)};
const log=(s)=>{q.push((Date.now()-T0)+' '+s);if(!busy)setTimeout(flush,30)};
// A call that may block the page for good is logged with everything queued before it, at once.
const now=(s)=>{q.push((Date.now()-T0)+' '+s);send(q.splice(0).join(' | '))};
const sbs=[];const upd=()=>sbs.map((b)=>b.t.slice(0,5)+(b.sb.updating?'+':'-')).join(',');
const caller=()=>{const l=String(new Error().stack||'').split('\n');return (l[2]||'').replace(/^.*\//,'').slice(0,40)};
const ct=Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype,'currentTime');
Object.defineProperty(HTMLMediaElement.prototype,'currentTime',{configurable:true,enumerable:ct.enumerable,get(){return ct.get.call(this)},set(x){now('set currentTime '+Number(x).toFixed(3)+' from '+ct.get.call(this).toFixed(3)+' rs='+this.readyState+' sk='+this.seeking+' upd='+upd()+' buf='+rng(this.buffered)+' by '+caller());ct.set.call(this,x);now('set currentTime returned')}});
const rng=(r)=>{try{const o=[];for(let i=0;i<r.length;i++)o.push(r.start(i).toFixed(2)+'-'+r.end(i).toFixed(2));return o.join(',')}catch{return '?'}};
const open=XMLHttpRequest.prototype.open;
XMLHttpRequest.prototype.open=function(m,u){const url=String(u);if(url.includes('/proxy?url=')){const short=decodeURIComponent(url.split('url=')[1]||'').replace(/^https?:\/\/[^/]+/,'').slice(0,60);const t=Date.now();log('xhr> '+short);this.addEventListener('loadend',()=>log('xhr< '+short+' '+this.status+' '+(this.response?.byteLength??this.responseText?.length??'?')+'B '+(Date.now()-t)+'ms'))}return open.apply(this,arguments)};
for(const k of ['MediaSource','ManagedMediaSource']){const MS=window[k];if(!MS)continue;const add=MS.prototype.addSourceBuffer;MS.prototype.addSourceBuffer=function(t){log('addSourceBuffer '+t);const sb=add.call(this,t);sbs.push({t,sb});const ap=sb.appendBuffer.bind(sb);sb.appendBuffer=(d)=>{log('append '+t.slice(0,10)+' '+(d.byteLength)+'B');return ap(d)};sb.addEventListener('updateend',()=>log('updateend '+t.slice(0,10)+' buf '+rng(sb.buffered)));sb.addEventListener('error',()=>log('sb error '+t));return sb};}
const hook=(v)=>{for(const e of ['loadstart','loadedmetadata','loadeddata','canplay','canplaythrough','play','playing','pause','waiting','seeking','seeked','stalled','suspend','emptied','error','ended','ratechange','resize'])v.addEventListener(e,()=>log('ev '+e+' t='+v.currentTime.toFixed(3)+' rs='+v.readyState+' ns='+v.networkState+(e==='error'?' err='+(v.error&&v.error.code+':'+v.error.message):'')));
setInterval(()=>log('st t='+v.currentTime.toFixed(3)+' rs='+v.readyState+' ns='+v.networkState+' p='+v.paused+' sk='+v.seeking+' buf='+rng(v.buffered)+' sek='+rng(v.seekable)+' q='+(v.getVideoPlaybackQuality?JSON.stringify(v.getVideoPlaybackQuality&&{d:v.getVideoPlaybackQuality().totalVideoFrames,x:v.getVideoPlaybackQuality().droppedVideoFrames}):'')),1000)};
const found=()=>{const v=document.querySelector('video');if(!v)return false;log('video found');hook(v);return true};
if(!found()){const mo=new MutationObserver(()=>{if(found())mo.disconnect()});mo.observe(document.body,{childList:true,subtree:true})}})()
