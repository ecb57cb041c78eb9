import { useEffect, useRef, useState } from 'react';
import { Check, ChevronDown } from 'lucide-react';
import { homeLabels, knownStatus, statusColour, statuses, type Status } from './presence';
import './profiles.css';

// A pill with the own displayed status and a drop-down to choose another.
export function StatusMenu({ status, onChange }: { status: string; onChange: (s: Status) => void }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const shown = knownStatus(status);
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  return (
    <div className="status-menu" ref={root}>
      <button type="button" className="status-pill" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="status-dot" style={{ background: statusColour(shown) }} />
        {homeLabels[shown]}
        <ChevronDown size={14} />
      </button>
      {open && (
        <ul className="status-list" role="menu">
          {statuses.map((s) => (
            <li key={s}>
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  onChange(s);
                  setOpen(false);
                }}
              >
                <span className="status-dot" style={{ background: statusColour(s) }} />
                {homeLabels[s]}
                {s === status && <Check size={14} className="status-check" />}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
