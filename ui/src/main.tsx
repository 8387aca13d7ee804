import { render } from 'preact';
import { createApi } from './api';
import { Store } from './store';
import { App } from './view/App';
import './styles.css';

// Inside the program the shell has defined its marker before this script runs; without it the page is a preview.
const bridge = window.__PATHWELL__ ?? null;
const api = createApi(bridge, (url, target, features) => window.open(url, target, features));
const store = new Store(api, (question) => window.confirm(question));

render(<App store={store} />, document.getElementById('root')!);
