import { Check, ChevronDown } from 'lucide-react';
import { Menu, MenuItem } from '../frame/overlay';
import { homeLabels, knownStatus, statusColour, statuses, type Status } from './presence';
import './profiles.css';

// A pill with the own displayed status and a drop-down to choose another.
export function StatusMenu({ status, onChange }: { status: string; onChange: (s: Status) => void }) {
  const shown = knownStatus(status);
  return (
    <div className="status-menu">
      <Menu
        label="Durum"
        trigger={
          <button type="button" className="status-pill">
            <span className="status-dot" style={{ background: statusColour(shown) }} />
            {homeLabels[shown]}
            <ChevronDown size={14} />
          </button>
        }
      >
        {statuses.map((s) => (
          <MenuItem key={s} onSelect={() => onChange(s)}>
            <span className="status-dot" style={{ background: statusColour(s) }} />
            {homeLabels[s]}
            {s === status && <Check size={14} className="status-check" />}
          </MenuItem>
        ))}
      </Menu>
    </div>
  );
}
