// The tags of a server form: chips with their remove buttons and the field that takes a new tag
// on Enter, "," or leaving it. The two forms word their refusals differently.
import { useState, type KeyboardEvent } from 'react';
import { X } from 'lucide-react';
import { formError } from '../frame/formErrors';
import { enterTag } from './serverTags';

export interface TagFieldProps {
  tags: string[];
  onChange: (tags: string[]) => void;
  tooLongText: string;
  fullText: string;
  removeLabel: (tag: string) => string;
  /** Backspace in the empty field takes the last tag away. */
  backspaceRemoves?: boolean;
  inputLabel?: string;
}

export function TagField({ tags, onChange, tooLongText, fullText, removeLabel, backspaceRemoves, inputLabel }: TagFieldProps) {
  const [text, setText] = useState('');

  function commit() {
    const step = enterTag(tags, text);
    if (step.kind === 'tooLong') formError(tooLongText);
    else if (step.kind === 'full') formError(fullText);
    else if (step.kind === 'duplicate') setText('');
    else if (step.kind === 'added') {
      onChange(step.tags);
      setText('');
    }
  }

  function key(e: KeyboardEvent<HTMLInputElement>) {
    if (e.key === 'Enter' || e.key === ',') {
      e.preventDefault();
      commit();
    } else if (backspaceRemoves && e.key === 'Backspace' && text === '' && tags.length > 0) {
      onChange(tags.slice(0, -1));
    }
  }

  return (
    <div className="server-tags" data-testid="server-tags">
      {tags.map((tag) => (
        <span key={tag} className="server-tag-chip" data-testid="server-tag">
          <span>{tag}</span>
          <button type="button" aria-label={removeLabel(tag)} onClick={() => onChange(tags.filter((t) => t !== tag))}>
            <X size={12} />
          </button>
        </span>
      ))}
      <input
        className="server-tag-input"
        value={text}
        placeholder="Etiket yaz, Enter'a bas"
        aria-label={inputLabel}
        dir="auto"
        onChange={(e) => setText(e.target.value)}
        onKeyDown={key}
        onBlur={commit}
      />
    </div>
  );
}
