import './shell.css';

// Placeholders while data loads: bars that pulse between full and 46 % opacity.
export function SkeletonBar({ width, height }: { width: number | string; height: number }) {
  return <span className="skeleton-bar" style={{ width, height }} aria-hidden />;
}

// A column of cards, 8 px apart, each with a heading bar and a copy bar.
export function SkeletonCards({ count, minHeight = 96 }: { count: number; minHeight?: number }) {
  return (
    <div className="skeleton-cards" aria-hidden>
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="skeleton-card" style={{ minHeight }}>
          <SkeletonBar width={100} height={18} />
          <SkeletonBar width="72%" height={24} />
        </div>
      ))}
    </div>
  );
}

// Settings-style rows: a copy bar and a full-width control bar.
export function SkeletonRows({ count }: { count: number }) {
  return (
    <div className="skeleton-rows" aria-hidden>
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="settings-row skeleton-row">
          <SkeletonBar width="60%" height={16} />
          <SkeletonBar width="100%" height={40} />
        </div>
      ))}
    </div>
  );
}
