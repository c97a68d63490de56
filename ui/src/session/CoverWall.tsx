/** The covers of the wall, in the order the columns draw from. */
export const wallCovers = [
  'apex', 'cod', 'fc26', 'r6', 'fortnite', 'bf6', 'ow2', 'rocketleague', 'helldivers2', 'rivals', 'naraka', 'dbd',
] as const;

const ROWS = 4;

/** The covers of column c, top to bottom (before the copy that makes the loop seamless). */
export function wallColumn(c: number): string[] {
  const out: string[] = [];
  for (let r = 0; r < ROWS; r++) out.push(wallCovers[(c * 5 + r * 3) % wallCovers.length]);
  return out;
}

export function CoverWall({ columns = 6, dim = false, className }: { columns?: number; dim?: boolean; className?: string }) {
  const classes = ['cover-wall'];
  if (dim) classes.push('is-dim');
  if (className) classes.push(className);
  return (
    <div className={classes.join(' ')} aria-hidden="true">
      <div className="cover-plane" style={{ gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
        {Array.from({ length: columns }, (_, c) => {
          const ids = wallColumn(c);
          return (
            <div
              key={c}
              className={`cover-col${c % 2 ? ' is-odd' : ''}`}
              style={{ animationDuration: `${64 + (c % 3) * 14}s` }}
            >
              {[...ids, ...ids].map((id, i) => (
                <img
                  key={i}
                  className="cover-img"
                  src={`/games/${id}-240.webp`}
                  width={240}
                  height={360}
                  alt=""
                  decoding="async"
                  draggable={false}
                />
              ))}
            </div>
          );
        })}
      </div>
      <div className="cover-sheen" />
    </div>
  );
}
