import { StrictMode, useState } from 'react';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Button, CopyField, Field, Notice, ProductMark, Toggle } from '../../src/components';
import { allowsContextMenu, installPageGuards } from '../../src/lib/guards';
import { useHostEvent } from '../../src/lib/useHostEvent';
import { setTransport } from '../../src/bridge/transport';
import { bridge } from '../../src/bridge/bridge';
import { FakeTransport } from '../support/fakeTransport';

describe('Button', () => {
  it('a busy button is disabled, marked busy, and ignores clicks', () => {
    const onClick = vi.fn();
    render(
      <Button busy onClick={onClick}>
        go
      </Button>,
    );
    const button = screen.getByRole('button');
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute('aria-busy', 'true');
    expect(button).toHaveAttribute('type', 'button');
    expect(button.querySelector('.spinner')).not.toBeNull();
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });
});

describe('CopyField', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['a resolving write shows "copied" for 1.6 s', () => Promise.resolve(), true],
    ['a rejecting write shows nothing', () => Promise.reject(new Error('denied')), false],
  ])('%s', async (_label, writeText, shows) => {
    const write = vi.fn(writeText);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: write } });
    render(<CopyField label="شماره کارت" value="6037 9900" raw="60379900" />);
    const button = screen.getByRole('button', { name: 'کپی شماره کارت' });
    await act(async () => {
      fireEvent.click(button);
      await Promise.resolve();
    });
    expect(write).toHaveBeenCalledWith('60379900');
    expect(screen.queryByText('کپی شد') !== null).toBe(shows);
    await act(() => vi.advanceTimersByTimeAsync(1600));
    expect(screen.queryByText('کپی شد')).toBeNull();
    expect(screen.getByText('کپی')).toBeInTheDocument();
  });
});

describe('Toggle, Field and Notice', () => {
  it('a toggle is a switch that asks for the opposite value', () => {
    const onChange = vi.fn();
    render(<Toggle checked={false} onChange={onChange} label="run at start" />);
    const sw = screen.getByRole('switch');
    expect(sw).toHaveAttribute('aria-checked', 'false');
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledWith(true);
  });

  it('a field ties its label to the input and turns spell checking off', () => {
    render(<Field label="phone" ltr />);
    const input = screen.getByLabelText('phone');
    expect(input).toHaveAttribute('spellcheck', 'false');
    expect(input).toHaveAttribute('dir', 'ltr');
  });

  it.each([
    ['bad', 'alert'],
    ['warn', 'status'],
    ['info', 'status'],
  ] as const)('a %s notice has role %s', (tone, role) => {
    render(<Notice tone={tone}>text</Notice>);
    expect(screen.getByRole(role)).toHaveTextContent('text');
  });

  it('renders service texts as text, never as markup', () => {
    render(<Notice tone="bad">{'<img src=x onerror=alert(1)>'}</Notice>);
    expect(document.querySelector('.notice img')).toBeNull();
    expect(screen.getByRole('alert')).toHaveTextContent('<img src=x onerror=alert(1)>');
  });
});

describe('ProductMark', () => {
  it('two marks on one page use their own definition ids', () => {
    const { container } = render(
      <>
        <ProductMark glow />
        <ProductMark />
      </>,
    );
    const ids = [...container.querySelectorAll('[id]')].map((e) => e.id);
    expect(new Set(ids).size).toBe(ids.length);
    for (const id of ids) expect(id).toMatch(/^t[cmg][A-Za-z0-9]+$/);
    expect(container.querySelectorAll('svg[aria-hidden="true"]')).toHaveLength(2);
  });
});

describe('page guards', () => {
  it.each([
    ['<p>plain</p>', 'p', false],
    ['<input />', 'input', true],
    ['<textarea></textarea>', 'textarea', true],
    ['<div class="selectable"><span>x</span></div>', 'span', true],
  ])('context menu on %s allowed: %s', (html, selector, allowed) => {
    document.body.innerHTML = html;
    const target = document.body.querySelector(selector)!;
    expect(allowsContextMenu(target)).toBe(allowed);
    const remove = installPageGuards(window);
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    target.dispatchEvent(e);
    remove();
    expect(e.defaultPrevented).toBe(!allowed);
  });

  it('a dropped file does nothing', () => {
    const remove = installPageGuards(window);
    for (const type of ['dragover', 'drop']) {
      const e = new Event(type, { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      expect(e.defaultPrevented).toBe(true);
    }
    remove();
  });
});

describe('useHostEvent', () => {
  it('under strict mode ends up with one listener, and none after unmount', async () => {
    const fake = new FakeTransport();
    setTransport(fake);
    const seen: boolean[] = [];
    function Listener() {
      const [, force] = useState(0);
      useHostEvent(bridge.onMini, (m) => {
        seen.push(m);
        force((n) => n + 1);
      });
      return null;
    }
    const { unmount } = render(
      <StrictMode>
        <Listener />
      </StrictMode>,
    );
    await act(async () => undefined);
    expect(fake.listenerCount('talvo://mini')).toBe(1);
    act(() => fake.emit('talvo://mini', true));
    expect(seen).toEqual([true]);
    unmount();
    await act(async () => undefined);
    expect(fake.listenerCount('talvo://mini')).toBe(0);
  });
});
