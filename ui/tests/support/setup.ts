import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { setTransport } from '../../src/bridge/transport';

afterEach(() => {
  cleanup();
  setTransport(null);
});
