import type { ReactNode } from 'react';
import { Button, Notice, type Tone } from '../components';
import type { RegisterResult } from '../bridge/types';
import type { Overview } from '../session/sessionStore';
import type { ScreenId } from '../shell/NavProvider';
import { fill } from '../lib/fill';
import { isRecord } from '../lib/hasOwn';
import { noticeTexts as t } from './texts';

export interface NoticeRow {
  key: string;
  tone: Tone;
  text: string;
  action?: { label: string; kind: 'primary' | 'secondary' | 'ghost'; run: () => void; busy?: boolean };
}

export interface NoticeInputs {
  overview: Overview;
  ended: string | null;
  dnsOn: boolean;
  register: RegisterResult | null;
  trialBusy: boolean;
  trialError: string | null;
  registering: boolean;
  clearEnded: () => void;
  startTrial: () => void;
  registerNow: () => void;
  go: (screen: ScreenId) => void;
}

/** The notices above the grid, each under its condition, in their order. */
export function launcherNotices(i: NoticeInputs): NoticeRow[] {
  const o = i.overview;
  const rows: NoticeRow[] = [];
  const hasPlan = o.sub?.active === true || o.mobileSub?.active === true;
  const result = i.register?.result;
  const problem = i.dnsOn && typeof result === 'string' && result !== 'ok' && result !== 'idle' ? result : null;
  const register = { label: t.register, kind: 'secondary' as const, run: i.registerNow, busy: i.registering };

  if (i.ended) rows.push({ key: 'ended', tone: 'info', text: i.ended, action: { label: t.endedOk, kind: 'ghost', run: i.clearEnded } });
  if (!hasPlan && o.trial?.available === true) {
    rows.push({
      key: 'trial',
      tone: 'info',
      text: fill(t.trial, { days: typeof o.trial.days === 'number' ? o.trial.days : '' }),
      action: { label: t.trialButton, kind: 'primary', run: i.startTrial, busy: i.trialBusy },
    });
  }
  if (!hasPlan && o.trial?.available !== true) {
    rows.push({ key: 'noplan', tone: 'warn', text: t.noPlan, action: { label: t.noPlanButton, kind: 'secondary', run: () => i.go('plans') } });
  }
  if (i.trialError) rows.push({ key: 'trialError', tone: 'bad', text: i.trialError });
  if (problem === 'vpn' || (i.dnsOn && o.currentIpForeign === true)) {
    rows.push({ key: 'vpn', tone: 'warn', text: t.vpn, action: register });
  }
  if (problem === 'login') rows.push({ key: 'login', tone: 'bad', text: t.login });
  if (problem === 'no_plan' && o.sub?.active === true) rows.push({ key: 'noPlanDns', tone: 'warn', text: t.noPlanDns });
  if (problem === 'failed') {
    rows.push({
      key: 'failed',
      tone: 'warn',
      text: i.register?.reason === 'network' ? t.failedNetwork : t.failed,
      action: register,
    });
  }
  const order = isRecord(o.pendingOrder) ? o.pendingOrder : null;
  if (order) {
    rows.push({
      key: 'order',
      tone: 'info',
      text: fill(order.status === 'awaiting_payment' ? t.awaiting : t.pendingOrder, { number: typeof order.number === 'number' || typeof order.number === 'string' ? order.number : '' }),
      action: { label: t.invoiceButton, kind: 'secondary', run: () => i.go('plans') },
    });
  }
  return rows;
}

export function LauncherNotices({ rows }: { rows: NoticeRow[] }): ReactNode {
  if (!rows.length) return null;
  return (
    <div className="launcher-notices">
      {rows.map((r) => (
        <Notice
          key={r.key}
          tone={r.tone}
          className={`launcher-notice is-${r.key}`}
          action={
            r.action && (
              <Button kind={r.action.kind} size="sm" busy={r.action.busy} onClick={r.action.run}>
                {r.action.label}
              </Button>
            )
          }
        >
          {r.text}
        </Notice>
      ))}
    </div>
  );
}
