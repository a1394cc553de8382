import '@fontsource-variable/geist';
import '@fontsource-variable/jetbrains-mono';
import './ui/tokens.css';
import './ui/app.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { loadLanguage, startCore, startZoom } from './app/boot';
import { createServices } from './app/services';

async function start() {
  await loadLanguage();
  const services = createServices(startZoom());
  startCore(services);
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App s={services} />
    </StrictMode>,
  );
}

void start();
