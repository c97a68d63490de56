import { useEffect, useState, useSyncExternalStore } from 'react';
import { Button, Card, CheckIcon, CopyField, Field, Notice, PageHead, PictureIcon, Pill, SparklesIcon, Spinner, UploadIcon } from '../components';
import { formatAmount, formatDateTime, planNames } from '../bridge/format';
import { fill } from '../lib/fill';
import { lookup } from '../lib/hasOwn';
import { useSession } from '../session/SessionProvider';
import { useNav } from '../shell/NavProvider';
import {
  cardGroups,
  currentStep,
  fileName,
  HIGHLIGHTED,
  isOpen,
  monthlyEquivalent,
  PLAN_KEYS,
  saving,
  statusView,
  type Order,
  type PlanKey,
  type Plans,
} from './plansMath';
import { PlansStore, type PlansSnapshot } from './plansStore';
import { invoiceTexts as it, outcomeTexts as ot, planTexts as pt, plansScreenTexts as t, stepTexts } from './texts';

const planName = (key: string) => lookup(planNames, key) ?? key;

export function PlansScreen() {
  const session = useSession();
  const { go } = useNav();
  const [store] = useState(() => new PlansStore({ refresh: () => session.refresh() }));
  const s = useSyncExternalStore(store.subscribe, store.getSnapshot);
  useEffect(() => store.start(), [store]);

  const overview = session.data;
  const open = isOpen(s.order);
  const order = s.order;
  return (
    <div className="plans">
      <PageHead title={t.title} sub={s.payment.auto ? t.subAuto : t.subManual} />
      <div className="plans-notices">
        {overview?.sub?.active && !open && <Notice tone="ok">{t.active}</Notice>}
        {s.error && <Notice tone="bad">{s.error}</Notice>}
        {!s.payment.ready && !open && <Notice tone="info">{t.closed}</Notice>}
        {order?.status === 'rejected' && (
          <Notice tone="bad">{ot.rejected + (order.note ? ': ' + order.note : '') + ot.rejectedEnd}</Notice>
        )}
        {order?.status === 'expired' && <Notice tone="warn">{fill(ot.expired, { number: order.number })}</Notice>}
      </div>
      {overview?.trial?.available && !open && (
        <Card glow="ok" className="trial-card">
          <span className="trial-tile">
            <SparklesIcon size={24} />
          </span>
          <div className="trial-text">
            <h2 className="trial-title">{String(overview.trial.days ?? '') + t.trialTitle}</h2>
            <p>{t.trialText}</p>
          </div>
          <Button size="lg" busy={s.action === 'trial'} disabled={s.action !== null} onClick={() => void store.startTrial()}>
            {t.trialButton}
          </Button>
        </Card>
      )}
      {open && order ? (
        <Invoice order={order} s={s} store={store} />
      ) : (
        <>
          {order?.status === 'approved' && (
            <Card glow="ok" className="plans-approved">
              <span className="approved-mark">
                <CheckIcon size={34} />
              </span>
              <h2>{ot.approvedTitle}</h2>
              <p>{ot.approvedText}</p>
              <Button onClick={() => go('home')}>{ot.home}</Button>
            </Card>
          )}
          {s.plans ? (
            <PlanGrid plans={s.plans} s={s} store={store} />
          ) : (
            !s.error && (
              <div className="plan-grid" aria-hidden="true">
                {PLAN_KEYS.map((k) => (
                  <div key={k} className="card plan-card is-placeholder" />
                ))}
              </div>
            )
          )}
        </>
      )}
    </div>
  );
}

function PlanGrid({ plans, s, store }: { plans: Plans; s: PlansSnapshot; store: PlansStore }) {
  return (
    <div className="plan-grid">
      {PLAN_KEYS.map((key: PlanKey) => {
        const plan = plans[key];
        if (!plan) return null;
        const best = key === HIGHLIGHTED;
        const save = saving(plans, key);
        let line = plan.months > 1 ? pt.perMonth + formatAmount(monthlyEquivalent(plan)) + pt.perMonthEnd : pt.monthly;
        if (best && save > 0) line += ' · ' + save + pt.saving;
        return (
          <Card key={key} glow={best ? 'accent' : undefined} className={`plan-card${best ? ' is-best' : ''}`}>
            <div className="plan-top" data-plan={key}>
              <h2 className="plan-name">{planName(key)}</h2>
              {best ? (
                <Pill tone="info">{pt.best}</Pill>
              ) : (
                save > 0 && <Pill tone="ok">{save + pt.saving}</Pill>
              )}
            </div>
            <div className="plan-price">
              <span className="plan-amount num">{formatAmount(plan.price)}</span>
              <span className="plan-unit">{pt.toman}</span>
            </div>
            <p className="plan-line">{line}</p>
            <ul className="plan-features">
              {[plan.days + pt.days, ...pt.features].map((f) => (
                <li key={f}>
                  <CheckIcon size={16} />
                  {f}
                </li>
              ))}
            </ul>
            <Button
              size="lg"
              block
              kind={best ? 'primary' : 'secondary'}
              busy={s.action === key}
              disabled={!s.payment.ready || s.action !== null}
              onClick={() => void store.buy(key)}
            >
              {planName(key) + pt.buy}
            </Button>
          </Card>
        );
      })}
    </div>
  );
}

// The store runs one action at a time and refuses a press during another:
// every action's button is disabled while any runs, and the pressed one busy.
function Invoice({ order, s, store }: { order: Order; s: PlansSnapshot; store: PlansStore }) {
  const status = statusView(order.status);
  const step = currentStep(order.status);
  const card = cardGroups(order.card.number);
  return (
    <div className="invoice">
      <Card glow="accent" className="invoice-pay">
        <div className="invoice-head">
          <div>
            <h2 className="invoice-title">{it.invoice + order.number}</h2>
            <p className="invoice-sub">{planName(order.plan) + ' · ' + order.days + it.days}</p>
          </div>
          <Pill tone={status.tone} live={status.live}>
            {status.text}
          </Pill>
        </div>
        <ol className="pay-steps">
          {stepTexts.map((label, i) => (
            <li key={label} className={i < step ? 'is-done' : i === step ? 'is-current' : undefined} aria-current={i === step ? 'step' : undefined}>
              <span className="pay-step-mark">{i < step ? <CheckIcon size={14} /> : i + 1}</span>
              {label}
            </li>
          ))}
        </ol>
        <CopyField label={it.cardNumber} value={card.shown} raw={card.raw} big />
        <p className="invoice-holder">
          {it.holder}
          <b>{order.card.name}</b>
          {it.bank + order.card.bank}
        </p>
        <div className="invoice-amounts">
          <CopyField label={it.amountToman} value={formatAmount(order.amount)} raw={String(order.amount)} />
          <CopyField label={it.amountRial} value={formatAmount(order.rial)} raw={String(order.rial)} />
        </div>
        {order.discountAmount > 0 && (
          <p className="invoice-discount">
            <span>{it.discount + (order.discountCode ?? '') + ')'}</span>
            <span className="num ltr">{"\u2212" + formatAmount(order.discountAmount)}</span>
          </p>
        )}
        <Notice tone="warn">{it.exact}</Notice>
        {order.auto && <p className="invoice-note">{it.auto}</p>}
        {order.expiresAt && <p className="invoice-note">{it.validUntil + formatDateTime(order.expiresAt) + it.validUntilEnd}</p>}
      </Card>
      <Card className="invoice-proof">
        {order.status === 'awaiting_payment' ? (
          <>
            <h2 className="invoice-title">{it.receiptTitle}</h2>
            <p className="invoice-sub">{order.auto ? it.hintAuto : it.hintManual}</p>
            <button type="button" className={`receipt-drop${s.receipt ? ' is-chosen' : ''}`} onClick={() => void store.pickReceipt()}>
              <PictureIcon size={26} />
              <span className="receipt-main">{s.receipt ? it.chosen + fileName(s.receipt) : it.pick}</span>
              <span className="receipt-sub">{s.receipt ? it.change : it.pickSub}</span>
            </button>
            <Field
              label={it.tracking}
              ltr
              inputMode="numeric"
              value={s.trackingCode}
              onChange={(e) => store.setTrackingCode(e.target.value)}
            />
            <Button
              block
              icon={<UploadIcon size={18} />}
              busy={s.action === 'proof'}
              disabled={s.action !== null || (!s.receipt && s.trackingCode.trim() === '')}
              onClick={() => void store.sendProof()}
            >
              {it.send}
            </Button>
            {order.discountAmount <= 0 && (
              <div className="discount-row">
                <Field label={it.discountField} ltr value={s.discountCode} onChange={(e) => store.setDiscountCode(e.target.value)} />
                <Button
                  kind="secondary"
                  busy={s.action === 'discount'}
                  disabled={s.action !== null || s.discountCode.trim() === ''}
                  onClick={() => void store.applyDiscount()}
                >
                  {it.apply}
                </Button>
              </div>
            )}
            <Button
              kind="ghost"
              block
              busy={s.action === 'cancel'}
              disabled={s.action !== null}
              onClick={() => void store.cancel()}
            >
              {it.cancel}
            </Button>
          </>
        ) : (
          <div className="invoice-checking">
            <Spinner size={30} />
            <h2 className="invoice-title">{it.checkingTitle}</h2>
            <p className="invoice-sub">{it.checkingText}</p>
          </div>
        )}
      </Card>
    </div>
  );
}
