import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '@fontsource-variable/vazirmatn';
import './styles/index.css';
import { inHost } from './bridge/inHost';
import { installPageGuards } from './lib/guards';
import { SessionProvider } from './session/SessionProvider';
import { NavProvider } from './shell/NavProvider';
import { AppShell } from './shell/AppShell';

if (!inHost) document.documentElement.classList.add('browser');
installPageGuards(window);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <SessionProvider>
      <NavProvider>
        <AppShell />
      </NavProvider>
    </SessionProvider>
  </StrictMode>,
);
