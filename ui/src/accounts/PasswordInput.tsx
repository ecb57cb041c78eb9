import { useState } from 'react';
import { Eye, EyeOff } from 'lucide-react';

interface Props {
  label: string;
  value: string;
  onChange: (v: string) => void;
  autoComplete?: string;
  shown?: boolean; // controlled from outside when several fields share one eye
  onToggle?: () => void;
  withEye?: boolean;
}

// A hidden field with its own eye button (or one shared with a sibling).
export function PasswordInput({ label, value, onChange, autoComplete, shown, onToggle, withEye = true }: Props) {
  const [own, setOwn] = useState(false);
  const visible = shown ?? own;
  const toggle = onToggle ?? (() => setOwn((s) => !s));
  return (
    <label>
      {label}
      <span className="password-field">
        <input type={visible ? 'text' : 'password'} value={value} onChange={(e) => onChange(e.target.value)} autoComplete={autoComplete} required />
        {withEye && (
          <button type="button" className="eye" aria-label={visible ? `Hide ${label}` : `Show ${label}`} onClick={toggle}>
            {visible ? <EyeOff size={18} /> : <Eye size={18} />}
          </button>
        )}
      </span>
    </label>
  );
}
