import './style.css';
import { mount } from './app';

// In a browser tab the address carries the launch's token once; the
// service has answered with a cookie, so the token leaves the address bar.
if (new URLSearchParams(location.search).has('token')) {
  history.replaceState(null, '', location.pathname);
}

mount(document.getElementById('app')!);
